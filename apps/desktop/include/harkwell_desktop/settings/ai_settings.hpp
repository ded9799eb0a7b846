#pragma once
// The AI settings screen: who transcribes and who summarises (the product's service or the
// user's own providers), its view and its save. The view never holds a key: only "key_set".
// Commands block (settings file, keyring); call them from the command thread.
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/json/codec.hpp"

namespace harkwell_desktop {

// The transcription provider as the screen sends it.
struct AsrInput {
  std::string provider;
  std::string protocol;
  std::string base_url;
  std::string model;
  std::string language;
  std::optional<std::string> api_key;  // null keeps the stored key
  // The user agreed to leave the saved key behind when the address moves to another origin.
  bool without_key = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = AsrInput;
    return std::tuple{field("provider", &T::provider),
                      field("protocol", &T::protocol),
                      field("base_url", &T::base_url),
                      field("model", &T::model),
                      field("language", &T::language).dflt(),
                      field("api_key", &T::api_key),
                      field("without_key", &T::without_key).dflt()};
  }
};

// A summary provider as the screen sends it (also the provider under test).
struct LlmInput {
  std::string provider;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // null keeps the stored key
  // As AsrInput's: saving may leave the key kept for the former address behind.
  bool without_key = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = LlmInput;
    return std::tuple{field("provider", &T::provider), field("base_url", &T::base_url),
                      field("model", &T::model), field("api_key", &T::api_key),
                      field("without_key", &T::without_key).dflt()};
  }
};

// The argument "settings" of "save_ai_settings".
struct AiInput {
  std::string mode;
  std::optional<std::string> llm_mode;  // null: the summary choice follows `mode`
  AsrInput asr;
  LlmInput llm;
  std::optional<std::string> live_model;
  std::optional<std::string> report_model;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = AiInput;
    return std::tuple{field("mode", &T::mode),
                      field("llm_mode", &T::llm_mode),
                      field("asr", &T::asr),
                      field("llm", &T::llm),
                      field("live_model", &T::live_model),
                      field("report_model", &T::report_model)};
  }
};

// A model tier the service is asked for: the trimmed text when it is at most 32 bytes of 0-9,
// a-z, "-", "." and "_" (possibly empty); none for none or anything else.
std::optional<std::string> model_tier(const std::optional<std::string>& tier);

// The view of "ai_settings" (keys in ascending order). Reads the keyring for a provider whose
// settings hold no key. Never fails.
nlohmann::json ai_settings(AppState& state);

// Validates `input`, applies it through the engine's settings path, then stores typed keys in
// the keychain, sends "ai_settings_saved" and returns the view. Throws zc_core::Error with the
// screen's message; a failed save changes nothing, the keychain included. A custom provider's
// message opens with "The transcription provider's" or "The summary provider's" when it is about
// that provider's fields. Besides the fields left blank it refuses an address that is not a full
// http(s) address, an address that may not carry the key it would be sent with (see
// settings::check_provider_address), and an address moved to another origin that would leave the
// key in force behind, unless `without_key` says so: "{who} saved API key belongs to its former
// address: type the key for the new address, or save without a key".
nlohmann::json save_ai_settings(AppState& state, const AiInput& input);

}  // namespace harkwell_desktop
