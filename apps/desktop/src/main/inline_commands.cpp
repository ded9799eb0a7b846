// The seven commands the dispatcher answers itself: the engine status with the shell's own port
// and version, and thin calls into the engine, the settings and telemetry.
#include <optional>
#include <string>

#include "harkwell_desktop/bridge/bridge_commands.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/settings/recording_settings.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop::main {

namespace {

namespace json = zc_core::json;

// Never fails: an engine status that cannot be written as JSON leaves an empty object, and the
// shell's port and version are set whatever the engine said.
Answer status(const Shared& shared, Args&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  try {
    if (shared.state->engine) out = json::to_document(shared.state->engine->status());
  } catch (...) {
    out = nlohmann::ordered_json::object();
  }
  out["api_port"] = shared.state->api_port;
  out["app_version"] = HARKWELL_APP_VERSION;
  return Answer::json(out);
}

Answer list_apps(const Shared& shared, Args&) {
  return Answer::json(nlohmann::json(shared.state->engine->list_apps()));
}

Answer set_diagnostics_settings(const Shared& shared, Args& args) {
  return Answer::json(
      harkwell_desktop::set_diagnostics_settings(*shared.state, args.get<bool>("enabled")));
}

Answer recording_has_voice_samples(const Shared& shared, Args& args) {
  const auto clips =
      shared.state->engine->store()->voice_clips_from_session(args.get<std::string>("id"));
  return Answer::json(nlohmann::json(!clips.empty()));
}

Answer bridge_state(const Shared& shared, Args&) {
  return Answer::json(bridge::bridge_state(*shared.state));
}

Answer track_event(const Shared&, Args& args) {
  std::optional<nlohmann::json> properties;
  if (auto value = args.opt<json::Value>("properties")) properties = nlohmann::json(*value);
  telemetry::track_event(args.get<std::string>("event"), std::move(properties));
  return null_answer();
}

Answer report_ui_error(const Shared&, Args& args) {
  const auto detail = args.opt<std::string>("detail");
  telemetry::report_ui_error(args.get<std::string>("kind"),
                             detail ? std::optional<std::string_view>(*detail) : std::nullopt);
  return null_answer();
}

}  // namespace

void link_inline_commands(Bodies& bodies) {
  bodies.sync("status", status);
  bodies.sync("list_apps", list_apps);
  bodies.sync("set_diagnostics_settings", set_diagnostics_settings);
  bodies.sync("recording_has_voice_samples", recording_has_voice_samples);
  bodies.sync("bridge_state", bridge_state);
  bodies.sync("track_event", track_event);
  bodies.sync("report_ui_error", report_ui_error);
}

}  // namespace harkwell_desktop::main
