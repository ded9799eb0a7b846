#pragma once
// The settings screens for recording behaviour, the voice assistant, voiceprints, the interface
// language and diagnostics, and the summary mode of one recording. Each view reads a fresh copy
// of the settings; each change goes through the engine's one settings path and answers with a
// view read after the save. Failures throw zc_core::Error with the screen's message. Blocking
// (settings file); run them on the command thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/json/parse.hpp"

namespace harkwell_desktop {

// {"key_set", "model"}; the key itself never leaves.
nlohmann::json realtime_settings(AppState& state);
// "Invalid Realtime model name" unless the trimmed model is 1 to 100 bytes of ASCII letters,
// digits, "-", "." and "_". A given key (even empty) replaces the stored one and clears the
// variable name; none keeps both.
nlohmann::json save_realtime_settings(AppState& state, const std::string& model,
                                      const std::optional<std::string>& api_key);

// The summary profile `global_prompt`, fields in declaration order.
zc_core::json::Value live_summary_settings(AppState& state);
zc_core::json::Value save_live_summary_settings(AppState& state,
                                                const zc_core::config::LiveSummary& profile);

// {"silence_minutes", "max_minutes"} in this order.
zc_core::json::Value auto_stop_settings(AppState& state);
// Without `id` the settings' limits; with it the running recording's only (the engine's errors).
zc_core::json::Value save_auto_stop(AppState& state, const std::optional<std::string>& id,
                                    std::uint32_t silence_minutes, std::uint32_t max_minutes);

// One of "en", "es", "de", "fr", "ja", "ru", "zh", "pt" exactly, else "Unsupported language".
// Saves only a change; posts the menus' rebuild only when the language in force changed.
void set_output_lang(AppState& state, const std::string& lang);

// Saves the switch, then asks the engine to prepare the speaker model; answers its status
// {"bytes", "error", "model", "state"}.
nlohmann::json set_voiceprints(AppState& state, bool enabled);
// {"after_only", "auto_create"}.
nlohmann::json voiceprint_options(AppState& state);
nlohmann::json set_voiceprint_options(AppState& state, std::optional<bool> auto_create,
                                      std::optional<bool> after_only);

// {"enabled", "logs_dir", "output_lang"}: the diagnostics switch, the logs folder and the
// interface language in force, which the page reads before it builds itself.
nlohmann::json diagnostics_settings(AppState& state);
// The diagnostics switch follows only a saved change.
nlohmann::json set_diagnostics_settings(AppState& state, bool enabled);

// "off", "live" or "after" exactly, else "bad mode". A recording the browser runs locally gets
// the control "mode"; any other goes to the engine.
void set_mode(AppState& state, const std::string& id, const std::string& mode);

}  // namespace harkwell_desktop
