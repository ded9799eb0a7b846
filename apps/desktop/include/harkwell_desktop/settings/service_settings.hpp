#pragma once
// Where the product's service is reached ("save_service_settings") and the test of a summary
// provider before it is saved ("test_llm_settings").
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/settings/ai_settings.hpp"
#include "harkwell_desktop/shell/app_state.hpp"

namespace harkwell_desktop {

// Sets `service.env`, `service.local_url` (trimmed, without trailing "/"; an empty one keeps the
// stored address) and `service.token` (null keeps it) and returns the AI settings view. Throws
// zc_core::Error: "Unknown service choice", "The local service address must start with http://
// or https://", settings::check_provider_address's message for an address without a host, the
// own-port message, "The local service address must use https:// to send a token" when a token
// would go over plain http to another machine, or the save's error; nothing changes then.
// Blocking.
nlohmann::json save_service_settings(AppState& state, const std::string& env,
                                     const std::string& local_url,
                                     const std::optional<std::string>& token);

// How long a provider test waits for its answer.
inline constexpr std::chrono::seconds kProviderTestLimit{20};

// Sends one short chat request to `llm` alone and yields {"latency_ms", "ok": true}; sends
// "byok_tested". The key is the typed one, else the stored entry's, else the keychain's item for
// that provider's origin. Throws zc_core::Error: "Enter the provider's API address", "Enter a
// model name", "Enter an API key for {}", the client's or the request's message, or "Connection
// timed out after 20s". Writes nothing. `limit` is for tests; the command uses the default.
boost::asio::awaitable<nlohmann::json> test_llm_settings(
    AppState& state, LlmInput llm, std::chrono::milliseconds limit = kProviderTestLimit);

}  // namespace harkwell_desktop
