// Transcription after the fact and the local transcription model: each body hands its engine
// call to the blocking pool (settings files, SQLite, whole audio archives).
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <cstdint>
#include <memory>
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using zc_core::config::LocalAsrModel;

Answer local_asr_status(const Shared& shared, Args&) {
  return record_answer(shared.state->engine->local_asr_status());
}

boost::asio::awaitable<Answer> set_local_asr(Shared shared, Args args) {
  const bool online = args.get<bool>("online");
  const bool enabled = args.get<bool>("enabled");
  const auto model = args.get<LocalAsrModel>("model");
  const bool retry = args.get<bool>("retry");
  auto engine = shared.state->engine;
  auto apply = [engine, online, enabled, model, retry] {
    engine->set_local_asr(online, enabled, model, retry);
  };
  co_await off_main(std::move(apply));
  // Only a change the engine accepted is reported.
  telemetry::track("asr_mode_changed",
                   {{"online", online},
                    {"fallback_enabled", enabled},
                    {"model", std::string(zc_core::config::to_string(model))}});
  co_return record_answer(engine->local_asr_status());
}

// Reading and cutting a whole archive is blocking work, so it never runs on a runtime thread.
boost::asio::awaitable<Answer> retry_asr(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto engine = shared.state->engine;
  auto retry = [engine, id = std::move(id)] { return engine->retry_asr(id); };
  const std::uint64_t queued = co_await off_main(std::move(retry));
  co_return Answer::json(nlohmann::json{{"queued", queued}});
}

boost::asio::awaitable<Answer> transcribe_with_asr(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto engine = shared.state->engine;
  auto transcribe = [engine, id = std::move(id)]() -> std::uint64_t {
    // Checked before the recording is looked at: without a back end nothing may be dropped.
    if (!engine->status().asr_ready)
      throw zc_core::Error("Configure a transcription API key in Settings first");
    return engine->transcribe_with_asr(id);
  };
  const std::uint64_t queued = co_await off_main(std::move(transcribe));
  co_return Answer::json(nlohmann::json(queued));
}

}  // namespace

void link_transcription_commands(Bodies& bodies) {
  bodies.sync("local_asr_status", local_asr_status);
  bodies.async("set_local_asr", set_local_asr);
  bodies.async("retry_asr", retry_asr);
  bodies.async("transcribe_with_asr", transcribe_with_asr);
}

}  // namespace harkwell_desktop::main
