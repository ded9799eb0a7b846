/*
 * Saves which service the app talks to and tries out a language model provider before its settings
 * are relied on. Saving normalizes and checks a local address, then writes choice, address and
 * token in one config update and answers with ai_settings(). The test writes no config: it builds
 * a section holding a single provider in memory, finds a key for it, sends one tiny JSON chat and
 * reports the time taken. Success and failure of a test are both tracked before the caller hears
 * of them.
 */
#include "harkwell_desktop/settings/service_settings.hpp"

#include <boost/asio/this_coro.hpp>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/settings/provider_keys.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"
#include "zc_engine/engine.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_insight/llm/provider_rules.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop {

namespace {

using zc_core::config::text::trim;

bool ends_with(std::string_view s, std::string_view tail) {
  // The size is compared first because the subtraction would wrap around for a string shorter than
  // the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

nlohmann::json save_service_settings(AppState& state, const std::string& env,
                                     const std::string& local_url,
                                     const std::optional<std::string>& token) {
  if (env != "cloud" && env != "local") throw zc_core::Error("Unknown service choice");
  std::string u(trim(local_url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (env == "local") {
    std::string_view v = u;
    // Only the view loses "/v1"; u is stored with it. An address ending in ":8000/v1" is checked
    // as one ending in ":8000", without which the comparison with the app's own port below would
    // not match.
    if (ends_with(v, "/v1")) v.remove_suffix(3);
    if (!v.starts_with("http://") && !v.starts_with("https://"))
      throw zc_core::Error("The local service address must start with http:// or https://");
    settings::check_provider_address(v, "The local service", false);
    if (ends_with(v, ":" + std::to_string(state.api_port)))
      throw zc_core::Error(
          "That address is this app's own extension service. Use the address of a separately "
          "running Harkwell service.");
    // The token in force after the save goes to this address with every request.
    const std::string kept = state.engine->config().service.token;
    // A token given with the call outweighs the stored one even when blank: " " trims to nothing,
    // so no token will be in force and https is not demanded.
    const std::string_view in_force = token ? trim(*token) : trim(kept);
    if (!in_force.empty())
      zc_net::require_secret_transport(v,
                                       "The local service address must use https:// to send a "
                                       "token");
  }
  try {
    state.engine->update_config([&](zc_core::config::Config& c) {
      c.service.env = env;
      // A blank address keeps the stored one. That happens only with "cloud", since "local" has
      // already required an http or https prefix.
      if (!u.empty()) c.service.local_url = u;
      // An absent token keeps the stored one, a blank one clears it.
      if (token) c.service.token = std::string(trim(*token));
    });
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
  return ai_settings(state);
}

// The input is taken by value, so it stays valid across the suspensions below; state is a
// reference and has to outlive the whole test.
boost::asio::awaitable<nlohmann::json> test_llm_settings(AppState& state, LlmInput llm,
                                                         std::chrono::milliseconds limit) {
  const std::string id(trim(llm.provider));
  const std::string base_url(trim(llm.base_url));
  const std::string model(trim(llm.model));
  const auto config = state.engine->config();
  // Points into the local config copy, which therefore has to stay alive as long as this iterator
  // is used.
  const auto stored = config.llm.providers.find(id);
  const bool has_stored = stored != config.llm.providers.end();

  // The first source that yields a key wins: the typed key, then the config entry, then the
  // keychain.
  std::string key = llm.api_key ? std::string(trim(*llm.api_key)) : std::string();
  // A stored key serves only the address it was kept for: the entry's own key while the test
  // talks to the entry's origin, the keychain's item for the origin it was typed for.
  const auto origin = settings::url_origin(base_url);
  // If the entry was saved for host A and the test names host B, the origins differ and the
  // entry's key is passed over. An address without a readable origin skips this step too.
  if (key.empty() && has_stored && origin &&
      settings::url_origin(stored->second.base_url) == origin)
    key = stored->second.key();
  if (key.empty() && state.keychain) {
    if (auto k =
            settings::load_provider_key(*state.keychain, settings::llm_key_account(id), base_url))
      key = *k;
  }

  zc_core::config::LlmProvider provider;
  provider.base_url = base_url;
  provider.api_key = key;
  provider.model = model;
  // Options the input is not asked for here come from the stored entry, so that the trial request
  // is built with them as well.
  if (has_stored) {
    provider.extra = stored->second.extra;
    provider.prices = stored->second.prices;
    provider.json_mode = stored->second.json_mode;
  }
  zc_core::config::LlmConfig section;
  section.use = id;
  // With no fallback and one provider in the section, the result speaks for the tested provider
  // and cannot come from another.
  section.fallback.clear();
  section.providers.clear();
  section.providers.emplace(id, provider);

  std::optional<std::string> failure;
  std::uint64_t latency_ms = 0;
  try {
    // The missing-field errors are thrown inside the try so that they take the same path as a
    // network failure and are tracked too.
    if (base_url.empty()) throw zc_core::Error("Enter the provider's API address");
    if (model.empty()) throw zc_core::Error("Enter a model name");
    // A loopback address may go without a key; other addresses need one from the sources above.
    if (!zc_insight::llm::is_loopback_base(base_url) && key.empty())
      throw zc_core::Error("Enter an API key for " + id);
    auto executor = co_await boost::asio::this_coro::executor;
    auto client = zc_insight::llm::HttpLlm::from_config(executor, section);
    const auto started = std::chrono::steady_clock::now();
    auto request = client->chat_json("Reply only with JSON: {\"ok\":true}", "ping", 32);
    // An empty answer means the limit ran out first.
    auto answer = co_await zc_runtime::with_timeout(std::move(request), limit);
    if (!answer) throw zc_core::Error("Connection timed out after 20s");
    latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
  } catch (const std::exception& e) {
    failure = err(e);
  }
  if (failure) {
    // The event carries the outcome and the provider id; the failure text goes only to the caller.
    telemetry::track("byok_tested", {{"ok", false}, {"provider", id}});
    throw zc_core::Error(*failure);
  }
  telemetry::track("byok_tested", {{"latency_ms", latency_ms}, {"ok", true}, {"provider", id}});
  co_return nlohmann::json{{"latency_ms", latency_ms}, {"ok", true}};
}

}  // namespace harkwell_desktop
