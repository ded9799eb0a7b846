/*
 * Reads and changes the settings that govern recordings, on behalf of the desktop's commands. Each
 * reader takes its values from the engine's current config. The savers check their input first
 * where a rule exists, hand a small change to update(), and those with an answer mostly build it
 * by reading the config again, so the caller sees what the engine holds. Mode changes and
 * auto-stop limits given with an id go to a single recording instead of the config. Failures
 * caught from the engine leave as zc_core::Error with the text made by err().
 */
#include "harkwell_desktop/settings/recording_settings.hpp"

#include <array>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/settings.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/sources.hpp"
#include "zc_engine/engine.hpp"

namespace harkwell_desktop {

namespace {

using zc_core::config::Config;

// Applies `change` through the engine; any failure becomes the command's message.
void update(AppState& state, const zc_engine::Engine::SettingsChange& change) {
  try {
    state.engine->update_config(change);
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
}

zc_core::json::Value auto_stop_record(std::uint32_t silence, std::uint32_t max) {
  zc_core::json::Value out;
  out["silence_minutes"] = silence;
  out["max_minutes"] = max;
  return out;
}

// Accepts 1 to 100 ASCII letters, digits, dashes, dots and underscores: "a-1.2_b" passes, "a/b"
// and "a b" do not. The ranges are spelled out so that the result does not depend on the locale.
bool is_model_name(std::string_view m) {
  if (m.empty() || m.size() > 100) return false;
  for (const char c : m) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The key itself stays out of the answer; the caller learns only whether one is available.
nlohmann::json realtime_settings(AppState& state) {
  const auto rt = state.engine->config().realtime;
  return {{"key_set", !rt.key().empty()}, {"model", rt.model}};
}

nlohmann::json save_realtime_settings(AppState& state, const std::string& model,
                                      const std::optional<std::string>& api_key) {
  const std::string m(zc_core::config::text::trim(model));
  // The trimmed name is what gets checked and saved, so " abc " is stored as "abc". Throwing
  // before update() leaves the model and the key untouched.
  if (!is_model_name(m)) throw zc_core::Error("Invalid Realtime model name");
  update(state, [&](Config& c) {
    c.realtime.model = m;
    // No api_key keeps the stored key fields as they are. A given one sets api_key and empties
    // api_key_env together, even when it is blank after trimming.
    if (api_key) {
      c.realtime.api_key = std::string(zc_core::config::text::trim(*api_key));
      c.realtime.api_key_env.clear();
    }
  });
  return realtime_settings(state);
}

zc_core::json::Value live_summary_settings(AppState& state) {
  return zc_core::json::to_document(state.engine->config().global_prompt);
}

zc_core::json::Value save_live_summary_settings(AppState& state,
                                                const zc_core::config::LiveSummary& profile) {
  // The profile replaces the stored one whole; nothing is merged, so the caller must send the
  // fields it wants to keep.
  update(state, [&](Config& c) { c.global_prompt = profile; });
  return live_summary_settings(state);
}

zc_core::json::Value auto_stop_settings(AppState& state) {
  const auto a = state.engine->config().auto_stop;
  return auto_stop_record(a.silence_minutes, a.max_minutes);
}

// With an id the limits go to that recording and the config is not written here; without one they
// become the configured values. Both ways answer in the same shape through auto_stop_record().
zc_core::json::Value save_auto_stop(AppState& state, const std::optional<std::string>& id,
                                    std::uint32_t silence_minutes, std::uint32_t max_minutes) {
  if (id) {
    try {
      state.engine->set_auto_stop(*id, silence_minutes, max_minutes);
    } catch (const std::exception& e) {
      throw zc_core::Error(err(e));
    }
    // The config does not describe this one recording, so the answer repeats the accepted numbers
    // instead of reading them back.
    return auto_stop_record(silence_minutes, max_minutes);
  }
  update(state, [&](Config& c) {
    c.auto_stop.silence_minutes = silence_minutes;
    c.auto_stop.max_minutes = max_minutes;
  });
  return auto_stop_settings(state);
}

void set_output_lang(AppState& state, const std::string& lang) {
  static constexpr std::array<std::string_view, 8> kCodes{"en", "es", "de", "fr",
                                                          "ja", "ru", "zh", "pt"};
  bool known = false;
  // The comparison is exact: "en" is known, "EN" and "en-US" are refused.
  for (const auto code : kCodes) known = known || code == lang;
  if (!known) throw zc_core::Error("Unsupported language");
  // Choosing the language already stored skips the config write, but the steps below still run and
  // bring state.lang in line with it.
  if (state.engine->config().output_lang != lang)
    update(state, [&](Config& c) { c.output_lang = lang; });
  const auto parsed = l10n::Lang::parse(lang);
  // The menus are rebuilt by the UI loop after this command has answered.
  if (state.lang.replace(parsed) && state.shell) state.shell->apply_menus(parsed);
}

nlohmann::json set_voiceprints(AppState& state, bool enabled) {
  update(state, [&](Config& c) { c.voiceprints.enabled = enabled; });
  // Comes after the save because it takes no argument: the new choice reaches the engine through
  // the config alone.
  state.engine->prepare_voice_model();
  // The status as it stands right after that call; a missing error is sent as JSON null.
  const auto status = state.engine->voice_model();
  return {{"bytes", status.bytes},
          {"error", status.error ? nlohmann::json(*status.error) : nlohmann::json()},
          {"model", status.model},
          {"state", status.state}};
}

nlohmann::json voiceprint_options(AppState& state) {
  const auto v = state.engine->config().voiceprints;
  return {{"after_only", v.after_only}, {"auto_create", v.auto_create}};
}

nlohmann::json set_voiceprint_options(AppState& state, std::optional<bool> auto_create,
                                      std::optional<bool> after_only) {
  // Each option is changed only if given: auto_create alone leaves after_only at its stored value,
  // and the answer still reports both.
  update(state, [&](Config& c) {
    if (auto_create) c.voiceprints.auto_create = *auto_create;
    if (after_only) c.voiceprints.after_only = *after_only;
  });
  return voiceprint_options(state);
}

nlohmann::json diagnostics_settings(AppState& state) {
  // One copy of the config serves both fields, so they belong to the same moment.
  const auto config = state.engine->config();
  return {{"enabled", config.diagnostics_enabled},
          {"logs_dir", telemetry::logs_dir().string()},
          {"output_lang", config.output_lang}};
}

nlohmann::json set_diagnostics_settings(AppState& state, bool enabled) {
  update(state, [&](Config& c) { c.diagnostics_enabled = enabled; });
  // Switched only after the save succeeded; if update() throws, the running diagnostics keep their
  // earlier setting, in step with the config.
  telemetry::set_diagnostics_enabled(enabled);
  return diagnostics_settings(state);
}

// The mode text is checked before anything is asked of the shell or the engine, so an unknown word
// changes nothing. A recording whose tab reports the "local" backend gets the text through the
// tab; other recordings get the enum through the engine.
void set_mode(AppState& state, const std::string& id, const std::string& mode) {
  zc_core::SummaryMode summary;
  if (mode == "off")
    summary = zc_core::SummaryMode::kOff;
  else if (mode == "live")
    summary = zc_core::SummaryMode::kLive;
  else if (mode == "after")
    summary = zc_core::SummaryMode::kAfter;
  else
    throw zc_core::Error("bad mode");
  if (state.shell) {
    const auto tab = state.shell->tab_recording(id);
    if (tab && tab->backend == "local") {
      // The extension runs this recording; a tab that went away meanwhile is no error.
      (void)state.shell->tab_control(id, "mode", {{"mode", mode}});
      // The engine is not asked as well: for this recording the tab is the one that acts on the
      // mode.
      return;
    }
  }
  try {
    state.engine->set_mode(id, summary);
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
}

}  // namespace harkwell_desktop
