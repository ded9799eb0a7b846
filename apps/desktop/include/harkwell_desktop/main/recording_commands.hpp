#pragma once
// The bodies of the window's recording commands: starting a recording of an application or a
// microphone, the controls of a running one (routed to the browser extension for a recording it
// reports, else to the engine), renaming, markers and the lists. Each throws zc_core::Error (or
// the engine's and the store's errors) with the message the page shows. The controls never wait
// for a recording or an extension; run them on the command thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_engine/start_options.hpp"
#include "zc_store/timeline.hpp"

namespace harkwell_desktop {

// How long a stop queued to a tab recording's extension may take before the engine stops the
// recording itself.
inline constexpr std::chrono::seconds kTabStopFollowUp{5};

// "after" and "off" exactly; anything else is live.
zc_core::SummaryMode summary_mode_of(const std::string& mode);

// Starts the recording on the calling thread and sends "recording_started" (source kind, summary
// mode, running recordings counting this one). Answers {"session": row, "warnings": [...]} as
// compact JSON text. A refused start throws and sends nothing.
std::string start_session(AppState& state, zc_engine::StartOptions options,
                          std::string_view source_kind);

// A recording an extension reports gets the control "stop" and, when the engine still captures it
// kTabStopFollowUp later (no stop has reached it), an engine stop "user" from a task on
// shared.executor; any other recording an engine stop "user".
void stop_session(const main::Shared& shared, const std::string& id);
void cancel_session(AppState& state, const std::string& id);
void pause_session(AppState& state, const std::string& id, bool paused);
// A stored "chromium_tab" recording that no extension reports is broadcast to every extension;
// "Chrome is not connected to Harkwell. ..." when none took it.
void set_session_muted(AppState& state, const std::string& id, bool muted);
// A recording the extension runs itself (backend "local") is renamed by the extension; any other
// in the store (trimmed; blank or none clears the name).
void rename_session(AppState& state, const std::string& id,
                    const std::optional<std::string>& name);
std::vector<zc_store::Marker> recording_markers(AppState& state, const std::string& id);
// Every recording, newest start first.
std::vector<nlohmann::json> list_sessions(AppState& state);
std::vector<nlohmann::json> list_microphones(AppState& state);

}  // namespace harkwell_desktop
