// The settings screens' commands: each a call into the settings bodies with the decoded keys.
#include <chrono>
#include <string>
#include <vector>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/settings/ai_settings.hpp"
#include "harkwell_desktop/settings/browser_settings.hpp"
#include "harkwell_desktop/settings/recording_settings.hpp"
#include "harkwell_desktop/settings/service_settings.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;

// The unnamed Args keeps the signature that `sync` takes, although this command reads no keys. The
// other readers below follow the same pattern.
Answer diagnostics_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::diagnostics_settings(*shared.state));
}

Answer auto_stop_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::auto_stop_settings(*shared.state));
}

// Only "id" may be left out. A call with silenceMinutes 5, maxMinutes 120 and no id passes an
// empty optional, 5 and 120, so the body can tell a missing id from an empty one. The answer is
// what the save returns, not an echo of the arguments.
Answer save_auto_stop(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::save_auto_stop(*shared.state, args.opt<Text>("id"),
                                                       args.get<std::uint32_t>("silenceMinutes"),
                                                       args.get<std::uint32_t>("maxMinutes")));
}

Answer live_summary_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::live_summary_settings(*shared.state));
}

// The whole profile is decoded from one nested value under "profile", not from separate top-level
// keys, and decoding finishes before the save is called.
Answer save_live_summary_settings(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::save_live_summary_settings(
      *shared.state, args.get<zc_core::config::LiveSummary>("profile")));
}

Answer realtime_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::realtime_settings(*shared.state));
}

// The key is optional while the model is required: a call without "apiKey" arrives as an empty
// optional, which stays distinguishable from an empty string.
Answer save_realtime_settings(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::save_realtime_settings(
      *shared.state, args.get<Text>("model"), args.opt<Text>("apiKey")));
}

Answer ai_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::ai_settings(*shared.state));
}

// All AI fields travel together as one AiInput, so a decoding error in one of them stops the
// command before anything is saved.
Answer save_ai_settings(const Shared& shared, Args& args) {
  return Answer::json(
      harkwell_desktop::save_ai_settings(*shared.state, args.get<AiInput>("settings")));
}

// The one coroutine among the settings commands. It tests the values sent with the call and does
// not save them here, so the caller can try settings that differ from the stored ones. The input
// is moved into the task, so `llm` must not be read after that.
boost::asio::awaitable<Answer> test_llm_settings(Shared shared, Args args) {
  auto llm = args.take<LlmInput>("llm");
  auto task = harkwell_desktop::test_llm_settings(*shared.state, std::move(llm));
  auto result = co_await std::move(task);
  co_return Answer::json(result);
}

// The environment and local URL must both be sent, whichever is in use; only the token may be
// absent, and its absence is passed on as such.
Answer save_service_settings(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::save_service_settings(
      *shared.state, args.get<Text>("env"), args.get<Text>("localUrl"), args.opt<Text>("token")));
}

// Answers null because there is no resulting state to hand back, unlike the saves that return
// JSON.
Answer set_output_lang(const Shared& shared, Args& args) {
  harkwell_desktop::set_output_lang(*shared.state, args.get<Text>("lang"));
  return null_answer();
}

Answer set_voiceprints(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::set_voiceprints(*shared.state, args.get<bool>("enabled")));
}

Answer voiceprint_options(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::voiceprint_options(*shared.state));
}

// Each flag has three states: true, false or not sent. A call with only autoCreate false passes
// false and an empty optional, so the missing afterOnly is not mistaken for false.
Answer set_voiceprint_options(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::set_voiceprint_options(
      *shared.state, args.opt<bool>("autoCreate"), args.opt<bool>("afterOnly")));
}

Answer browser_settings(const Shared& shared, Args&) {
  return Answer::json(harkwell_desktop::browser_settings(*shared.state));
}

// An empty array is a valid list and reaches the body as an empty vector; a missing key is not
// turned into one here.
Answer save_browser_settings(const Shared& shared, Args& args) {
  return Answer::json(harkwell_desktop::save_browser_settings(
      *shared.state, args.get<std::vector<Text>>("extensionIds")));
}

Answer set_mode(const Shared& shared, Args& args) {
  harkwell_desktop::set_mode(*shared.state, args.get<Text>("id"), args.get<Text>("mode"));
  return null_answer();
}

}  // namespace

// A handler's return type decides its table: only `test_llm_settings` returns an awaitable, so it
// alone uses `async`. A `sync` handler keeps its calling thread until it returns.
void link_settings_commands(Bodies& bodies) {
  bodies.sync("diagnostics_settings", diagnostics_settings);
  bodies.sync("auto_stop_settings", auto_stop_settings);
  bodies.sync("save_auto_stop", save_auto_stop);
  bodies.sync("live_summary_settings", live_summary_settings);
  bodies.sync("save_live_summary_settings", save_live_summary_settings);
  bodies.sync("realtime_settings", realtime_settings);
  bodies.sync("save_realtime_settings", save_realtime_settings);
  bodies.sync("ai_settings", ai_settings);
  bodies.sync("save_ai_settings", save_ai_settings);
  bodies.async("test_llm_settings", test_llm_settings);
  bodies.sync("save_service_settings", save_service_settings);
  bodies.sync("set_output_lang", set_output_lang);
  bodies.sync("set_voiceprints", set_voiceprints);
  bodies.sync("voiceprint_options", voiceprint_options);
  bodies.sync("set_voiceprint_options", set_voiceprint_options);
  bodies.sync("browser_settings", browser_settings);
  bodies.sync("save_browser_settings", save_browser_settings);
  bodies.sync("set_mode", set_mode);
}

}  // namespace harkwell_desktop::main
