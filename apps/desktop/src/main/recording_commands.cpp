// Starting and controlling recordings from the window: the two starts, the controls that a
// browser-tab recording's extension must hear of instead of the engine, deleting, and markers.
// Arguments are moved into named locals before anything is awaited: GCC 12 mishandles
// temporaries that share a full expression with co_await.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/recording_commands.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "harkwell_desktop/shell/tab_control.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "../telemetry/log.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop {

// Any text other than "after" and "off", including an empty or misspelled one, selects live
// summaries.
zc_core::SummaryMode summary_mode_of(const std::string& mode) {
  if (mode == "after") return zc_core::SummaryMode::kAfter;
  if (mode == "off") return zc_core::SummaryMode::kOff;
  return zc_core::SummaryMode::kLive;
}

// Shared by the app and microphone starts. It returns finished JSON text, not a document, so
// callers must put it into an answer as it stands. If the engine refuses the start, the exception
// leaves before any event is tracked.
std::string start_session(AppState& state, zc_engine::StartOptions options,
                          std::string_view source_kind) {
  // Copied out first because the options are moved into the engine on the next line, and the event
  // below still needs the mode.
  const auto mode = options.summary_mode;
  auto started = state.engine->start_session_opts(std::move(options));
  // Read after the start, so the new recording is counted.
  const auto active = state.engine->status().active_sessions;
  telemetry::track("recording_started", {{"source_kind", std::string(source_kind)},
                                         {"summary_mode", std::string(zc_core::to_string(mode))},
                                         {"active_sessions", active}});
  // The object is assembled by hand around two values written straight into the string, giving
  // {"session":...,"warnings":...} without an intermediate document.
  std::string answer = "{\"session\":";
  zc_core::json::write_compact(answer, started.row);
  answer += ",\"warnings\":";
  zc_core::json::write_compact(answer, started.warnings);
  answer += '}';
  return answer;
}

namespace {

// Throws for a failed route only and lets the others pass, not_tab_recording included. Callers
// must therefore deal with that route themselves, or a recording that belongs to the engine would
// be silently ignored.
void fail_on(TabRoute route) {
  if (route == TabRoute::failed) throw zc_core::Error(std::string(kBrowserNotResponding));
}

// An extension that took a stop but hangs would keep the recording going for good: once the
// wait is over, a recording the engine still captures is stopped here. One whose stop came (from
// its extension or from anywhere else) is finishing, which may take long after a long recording:
// it is left alone.
boost::asio::awaitable<void> follow_up_tab_stop(std::weak_ptr<zc_engine::Engine> weak,
                                                std::string id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kTabStopFollowUp);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The engine is locked only after the wait, so a pending follow-up does not keep it alive. If it
  // is gone, or the recording is no longer active, there is nothing left to stop.
  auto engine = weak.lock();
  if (!engine || !engine->is_active(id)) co_return;
  // Active but no longer capturing means the stop has arrived and the recording is finishing.
  // Testing is_active alone would send a second stop to it.
  if (!engine->is_capturing(id)) {
    log()->debug("tab recording stop was carried out id={}", id);
    co_return;
  }
  // The coroutine is spawned detached, so an exception that left it would reach nobody; it is
  // caught here to get into the log.
  try {
    engine->stop_session(id, "user");
    log()->info("tab recording stopped after its extension did not id={}", id);
  } catch (const std::exception& e) {
    log()->warn("could not stop tab recording id={} error={}", id, err(e));
  }
}

}  // namespace

// A recording that is not a tab recording is stopped by the engine at once. For a tab recording
// the request goes to the extension, and returning normally means only that the route did not
// fail, not that the recording has ended; the follow-up task checks on that later.
void stop_session(const main::Shared& shared, const std::string& id) {
  auto& state = *shared.state;
  const auto route = tab_control(state, id, "stop", nlohmann::json::object());
  if (route == TabRoute::not_tab_recording) return state.engine->stop_session(id, "user");
  fail_on(route);
  // Without an executor the stop is still sent, but nobody checks whether the extension carried it
  // out. The id is copied into the coroutine, because the caller's reference may be gone by the
  // time the timer fires.
  if (shared.executor)
    boost::asio::co_spawn(shared.executor,
                          follow_up_tab_stop(std::weak_ptr<zc_engine::Engine>(state.engine), id),
                          boost::asio::detached);
}

// Routed like a stop but with no follow-up: once the extension's route has not failed, this side
// does nothing more about the cancel.
void cancel_session(AppState& state, const std::string& id) {
  const auto route = tab_control(state, id, "cancel", nlohmann::json::object());
  if (route == TabRoute::not_tab_recording) return state.engine->cancel_session(id);
  fail_on(route);
}

// One function for both directions: the flag picks the message for an extension, or is handed
// unchanged to the engine.
void pause_session(AppState& state, const std::string& id, bool paused) {
  const auto route = tab_control(state, id, paused ? "pause" : "resume", nlohmann::json::object());
  if (route == TabRoute::not_tab_recording) return state.engine->set_paused(id, paused);
  fail_on(route);
}

// Tries three places in order: the extension known to run the recording, then all extensions if
// the store says it is a tab recording, and last the engine.
void set_session_muted(AppState& state, const std::string& id, bool muted) {
  const std::string kind = muted ? "mute" : "unmute";
  const auto route = tab_control(state, id, kind, nlohmann::json::object());
  // The test is the reverse of the one in the other controls, because a recording that is not
  // routed needs the store lookup below before the engine may have it. A failed route throws here
  // and does not fall through to the broadcast.
  if (route != TabRoute::not_tab_recording) return fail_on(route);
  const auto row = state.engine->store()->session(id);
  // An id with no stored row skips this block and goes to the engine like any other recording.
  if (row && row->kind == "chromium_tab") {
    // A stored tab recording no extension reports right now: whichever extension runs it acts.
    if (state.browser_sources && state.browser_sources->broadcast_control(id, kind)) return;
    // Reached when there are no browser sources or the broadcast reports false. Throwing keeps a
    // tab recording from reaching the engine call below.
    throw zc_core::Error(
        "Chrome is not connected to Harkwell. Reload the Harkwell extension in Chrome and try "
        "again.");
  }
  state.engine->set_mute_playback(id, muted);
}

// Only a recording that the browser sources know and whose backend is "local" is renamed through
// its extension. Any other, including a tab recording with a different backend, is renamed in the
// store. An absent name is passed on as JSON null to the extension and as an empty optional to the
// store.
void rename_session(AppState& state, const std::string& id,
                    const std::optional<std::string>& name) {
  const auto tab = state.browser_sources ? state.browser_sources->recording(id) : std::nullopt;
  if (tab && tab->backend == "local") {
    // The extension names its own recordings; one that vanished meanwhile is no error.
    fail_on(tab_control(state, id, "rename",
                        {{"name", name ? nlohmann::json(*name) : nlohmann::json()}}));
    return;
  }
  state.engine->store()->set_name(id, name);
}

std::vector<zc_store::Marker> recording_markers(AppState& state, const std::string& id) {
  return state.engine->store()->markers(id);
}

std::vector<nlohmann::json> list_sessions(AppState& state) {
  // SQLite reads a negative limit as none.
  return state.engine->sessions_json_with_limit(false, -1);
}

std::vector<nlohmann::json> list_microphones(AppState& state) {
  return state.engine->list_microphones();
}

namespace main {
namespace {

using Text = std::string;

Answer json_list(const std::vector<nlohmann::json>& items) {
  return Answer::json(nlohmann::json(items));
}

// A page that sends no format gets {16000, 16}. Both starts go through here, so they share the one
// default.
zc_core::RecordingFormat format_of(std::optional<zc_core::RecordingFormat> format) {
  return format.value_or(zc_core::RecordingFormat{16000, 16});
}

// The arguments are read under the page's camelCase names. Absent options get their defaults here:
// force and waitForAudio are off, but mutePlayback is on, so a page that wants playback left
// audible must send false.
boost::asio::awaitable<Answer> start_app_session(Shared shared, Args args) {
  zc_engine::StartOptions options;
  options.source = zc_core::MacApp{args.take<Text>("appId")};
  options.summary_mode = summary_mode_of(args.get<Text>("mode"));
  options.context_project_id = args.opt<Text>("contextProjectId");
  options.force = args.opt<bool>("force").value_or(false);
  options.wait_for_audio = args.opt<bool>("waitForAudio").value_or(false);
  options.mute_playback = args.opt<bool>("mutePlayback").value_or(true);
  options.format = format_of(args.opt<zc_core::RecordingFormat>("format"));
  // The start does not suspend: it runs on this task.
  co_return Answer{200, false, start_session(*shared.state, std::move(options), "mac_app")};
}

// Sets fewer options than the app start: force, waiting for audio and muting are not read from the
// page and keep the defaults of StartOptions.
boost::asio::awaitable<Answer> start_mic_session(Shared shared, Args args) {
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{args.take<Text>("deviceId")};
  options.summary_mode = summary_mode_of(args.get<Text>("mode"));
  options.context_project_id = args.opt<Text>("contextProjectId");
  options.format = format_of(args.opt<zc_core::RecordingFormat>("format"));
  // The answer is built directly because the text is already JSON; passing it through Answer::json
  // would encode it again as one quoted string.
  co_return Answer{200, false, start_session(*shared.state, std::move(options), "mic")};
}

// This wrapper and those below share their names with the functions they call. The calls must stay
// qualified, since an unqualified name would find the wrapper in this inner namespace first. An
// exception from the call is left to the dispatcher, which turns it into an error answer.
Answer stop_session(const Shared& shared, Args& args) {
  harkwell_desktop::stop_session(shared, args.get<Text>("id"));
  return null_answer();
}

Answer cancel_session(const Shared& shared, Args& args) {
  harkwell_desktop::cancel_session(*shared.state, args.get<Text>("id"));
  return null_answer();
}

Answer pause_session(const Shared& shared, Args& args) {
  harkwell_desktop::pause_session(*shared.state, args.get<Text>("id"), args.get<bool>("paused"));
  return null_answer();
}

Answer set_session_muted(const Shared& shared, Args& args) {
  harkwell_desktop::set_session_muted(*shared.state, args.get<Text>("id"),
                                      args.get<bool>("muted"));
  return null_answer();
}

Answer rename_session(const Shared& shared, Args& args) {
  // The name is optional: leaving it out is not an error but passes an empty name on.
  harkwell_desktop::rename_session(*shared.state, args.get<Text>("id"), args.opt<Text>("name"));
  return null_answer();
}

// The deletion runs through off_main, and the coroutine resumes when it is done, so the null
// answer is sent only after the engine has finished. An exception from the deletion is not caught
// here.
boost::asio::awaitable<Answer> delete_session(Shared shared, Args args) {
  auto engine = shared.state->engine;
  auto id = args.take<Text>("id");
  // The lambda owns its shared pointer to the engine and its copy of the id, so neither depends on
  // the coroutine's locals while the work runs elsewhere.
  auto work = [engine = std::move(engine), id = std::move(id)] { engine->delete_session(id); };
  co_await off_main(std::move(work));
  co_return null_answer();
}

// The marker is created with no value for the second argument, and only its id is answered, not
// the whole record.
Answer add_marker(const Shared& shared, Args& args) {
  const auto marker = shared.state->engine->add_marker(args.get<Text>("id"), std::nullopt);
  return Answer::json(nlohmann::json(marker.id));
}

Answer recording_markers(const Shared& shared, Args& args) {
  return record_answer(harkwell_desktop::recording_markers(*shared.state, args.get<Text>("id")));
}

Answer list_sessions(const Shared& shared, Args&) {
  return json_list(harkwell_desktop::list_sessions(*shared.state));
}

Answer list_microphones(const Shared& shared, Args&) {
  return json_list(harkwell_desktop::list_microphones(*shared.state));
}

}  // namespace

// Each name must have a row in the command table whose kind fits the call used here, or linking
// throws. Turning a body from sync to async therefore means changing its row as well. The two
// starts and the deletion are coroutines and linked as async; the rest run to their end inside the
// dispatch call.
void link_recording_commands(Bodies& bodies) {
  bodies.async("start_app_session", start_app_session);
  bodies.async("start_mic_session", start_mic_session);
  bodies.sync("stop_session", stop_session);
  bodies.sync("cancel_session", cancel_session);
  bodies.sync("pause_session", pause_session);
  bodies.sync("set_session_muted", set_session_muted);
  bodies.sync("rename_session", rename_session);
  bodies.async("delete_session", delete_session);
  bodies.sync("add_marker", add_marker);
  bodies.sync("recording_markers", recording_markers);
  bodies.sync("list_sessions", list_sessions);
  bodies.sync("list_microphones", list_microphones);
}

}  // namespace main
}  // namespace harkwell_desktop
