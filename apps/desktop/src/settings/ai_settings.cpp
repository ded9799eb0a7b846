/*
 * Shows and saves the choice between the built-in service and custom providers for transcription
 * and summaries. A save validates the input, applies it inside one config update, and writes typed
 * keys to the keychain only after that update succeeds. API keys are tied to the origin of their
 * address: moving a provider to another origin drops the inline key, and the save is refused if
 * that leaves it keyless without the user saying so. Both functions return a view that tells
 * whether keys are set but does not contain them.
 */
#include "harkwell_desktop/settings/ai_settings.hpp"

#include <functional>
#include <vector>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/settings/provider_keys.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"
#include "zc_engine/engine.hpp"

namespace harkwell_desktop {

namespace {

using zc_core::config::Config;
using zc_core::config::text::trim;

std::string trimmed(std::string_view s) {
  return std::string(trim(s));
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_choice(std::string_view mode) {
  return mode == "custom" || mode == "service";
}

// An unset llm_mode follows the transcription mode, so a config with only mode "custom" uses a
// custom summary provider too.
std::string effective_llm_mode(const zc_core::config::ServiceConfig& service) {
  return service.llm_mode.value_or(service.mode);
}

// How the screen's messages name each provider, so that the page can show them beside its fields.
constexpr std::string_view kAsrWho = "The transcription provider's";
constexpr std::string_view kLlmWho = "The summary provider's";

// Called from inside the config change, where throwing is how a save is refused.
[[noreturn]] void refuse_dropped_key(std::string_view who) {
  throw zc_core::Error(std::string(who) +
                       " saved API key belongs to its former address: type the key for the new "
                       "address, or save without a key");
}

// A keychain write that waits until the settings have been saved.
struct KeyWrite {
  std::string account;
  std::string key;
  // Its origin is stored with the key, and load_provider_key later returns the key only for that
  // origin.
  std::string base_url;
};

}  // namespace

// Trims the tier and accepts at most 32 bytes of lower-case letters, digits, '-', '.' and '_'.
// "Fast" gives nullopt because of its capital, the same result as an absent tier, so
// save_ai_settings keeps the stored value instead of failing. An empty string is accepted and
// returned.
std::optional<std::string> model_tier(const std::optional<std::string>& tier) {
  if (!tier) return std::nullopt;
  const std::string t = trimmed(*tier);
  if (t.size() > 32) return std::nullopt;
  for (const char c : t) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return t;
}

// Works on one copy of the config, so the fields agree with each other. Modes other than "custom"
// are shown as "service", and an env other than "local" as "cloud", which gives the page a closed
// set of values.
nlohmann::json ai_settings(AppState& state) {
  const Config config = state.engine->config();
  const auto& service = config.service;
  nlohmann::json view = nlohmann::json::object();
  view["cloud_url"] = std::string(zc_core::config::builtin_service_url());
  view["env"] = service.env == "local" ? "local" : "cloud";
  view["live_model"] = service.live_model;
  view["llm_mode"] = effective_llm_mode(service) == "custom" ? "custom" : "service";
  view["local_url"] = service.local_url;
  view["mode"] = service.mode == "custom" ? "custom" : "service";
  view["report_model"] = service.report_model;
  view["service_url"] = service.base_url();
  view["token_set"] = !trim(service.token).empty();

  const auto& asr = config.asr;
  // The key from the settings comes first; the keychain is asked only when there is none, and it
  // answers only for a key stored under this address's origin.
  bool asr_key = !asr.key().empty();
  if (!asr_key && state.keychain)
    asr_key = settings::load_provider_key(*state.keychain, settings::kAsrKeyAccount, asr.base_url)
                  .has_value();
  view["asr"] = {{"base_url", asr.base_url}, {"key_set", asr_key},
                 {"language", asr.language}, {"model", asr.model},
                 {"protocol", asr.protocol}, {"provider", asr.provider}};

  const auto& use = config.llm.use;
  // find() is used because the selected provider may have no entry; the view then shows an empty
  // address and model.
  const auto entry = config.llm.providers.find(use);
  const bool has_entry = entry != config.llm.providers.end();
  const std::string base_url = has_entry ? entry->second.base_url : std::string();
  bool llm_key = has_entry && !entry->second.key().empty();
  // Without an entry there is no address, so no stored key can belong to it.
  if (!llm_key && has_entry && state.keychain)
    llm_key = settings::load_provider_key(*state.keychain, settings::llm_key_account(use), base_url)
                  .has_value();
  view["llm"] = {{"base_url", base_url},
                 {"key_set", llm_key},
                 {"model", has_entry ? entry->second.model : std::string()},
                 {"provider", use}};
  return view;
}

// Provider fields are checked only for the parts set to "custom", so half-filled fields of an
// unused provider do not block a save. The returned view is read back from the saved state.
nlohmann::json save_ai_settings(AppState& state, const AiInput& input) {
  const auto live = model_tier(input.live_model);
  const auto report = model_tier(input.report_model);
  // The fallback is for checking only. The change stores input.llm_mode as given, so an absent
  // choice stays absent and keeps following mode.
  const std::string llm_mode = input.llm_mode.value_or(input.mode);
  if (!is_choice(input.mode) || !is_choice(llm_mode))
    throw zc_core::Error("Unknown service choice");
  if (input.mode == "custom") {
    const auto& p = input.asr.protocol;
    if (p != "moss" && p != "local" && p != "openai")
      throw zc_core::Error("Unknown transcription protocol");
    if (trim(input.asr.base_url).empty() || trim(input.asr.model).empty())
      throw zc_core::Error("Enter the transcription provider's address and model");
  }
  if (llm_mode == "custom") {
    if (trim(input.llm.provider).empty() || trim(input.llm.base_url).empty() ||
        trim(input.llm.model).empty())
      throw zc_core::Error("Enter the summary provider's address and model");
  }

  std::vector<KeyWrite> key_writes;
  platform::Keychain* keychain = state.keychain.get();
  const auto change = [&](Config& c) {
    key_writes.clear();  // the change may be applied once only, but keep it repeatable
    c.service.mode = input.mode;
    c.service.llm_mode = input.llm_mode;
    if (live) c.service.live_model = *live;
    if (report) c.service.report_model = *report;

    if (c.service.mode == "custom") {
      auto& asr = c.asr;
      const std::string p = trimmed(input.asr.provider);
      const std::string b = trimmed(input.asr.base_url);
      const std::string m = trimmed(input.asr.model);
      // The old origin and the presence of a key must be read before the fields below are
      // overwritten; the refusal at the end of this block compares against them.
      const auto former_origin = settings::url_origin(asr.base_url);
      const bool had_key = !asr.key().empty() ||
                           (keychain && settings::load_provider_key(
                                            *keychain, settings::kAsrKeyAccount, asr.base_url));
      // Changing just the address or the language keeps the timestamp setting; a new provider,
      // protocol or model resets it.
      if (p != asr.provider || input.asr.protocol != asr.protocol || m != asr.model)
        asr.timestamps = "segment";
      // The key, its environment variable and the price describe the former provider. They are
      // restored from the defaults only if both the provider and its address are the default ones,
      // with trailing slashes ignored on the typed address.
      if (p != asr.provider) {
        asr.api_key.clear();
        asr.api_key_env.clear();
        asr.usd_per_minute = 0;
        const zc_core::config::AsrConfig defaults;
        if (p == defaults.provider && without_trailing_slashes(b) == defaults.base_url) {
          asr.api_key_env = defaults.api_key_env;
          asr.usd_per_minute = defaults.usd_per_minute;
        }
      }
      // A key kept inline belongs to the address it was typed for: a new origin drops it, and
      // only a key kept for the new origin may take its place.
      if (!input.asr.api_key && settings::url_origin(asr.base_url) != settings::url_origin(b))
        asr.api_key.clear();
      asr.provider = p;
      asr.protocol = input.asr.protocol;
      asr.base_url = b;
      asr.model = m;
      asr.language = trimmed(input.asr.language);
      // Absent and blank differ: an absent key keeps or looks up the stored one, while a blank one
      // clears the inline key and its environment variable and queues an empty key for the
      // keychain.
      if (input.asr.api_key) {
        const std::string k = trimmed(*input.asr.api_key);
        key_writes.push_back({std::string(settings::kAsrKeyAccount), k, b});
        asr.api_key = k;
        asr.api_key_env.clear();
      } else if (asr.api_key.empty() && keychain) {
        // The lookup uses the new address, so a key kept for another origin is not picked up.
        if (auto k = settings::load_provider_key(*keychain, settings::kAsrKeyAccount, b))
          asr.api_key = *k;
      }
      // A local server takes no key; the others are sent the key in force.
      const bool keyed = asr.protocol != "local";
      // This runs after the key is settled, because https is demanded only when a key will be
      // sent.
      settings::check_provider_address(b, kAsrWho, keyed && !asr.key().empty());
      // Moving from host A to host B without typing a key drops the inline key, and the keychain
      // finds none for B. If key() is then empty the save stops here, unless without_key says that
      // this is intended. A path change on host A keeps the origin and passes.
      if (keyed && had_key && asr.key().empty() && !input.asr.api_key && !input.asr.without_key &&
          former_origin != settings::url_origin(b))
        refuse_dropped_key(kAsrWho);
    }

    if (effective_llm_mode(c.service) == "custom") {
      const std::string id = trimmed(input.llm.provider);
      // An existing entry keeps its prices and other fields; only a new one gets zero prices and
      // JSON mode.
      auto [it, inserted] = c.llm.providers.try_emplace(id);
      auto& entry = it->second;
      if (inserted) {
        entry = zc_core::config::LlmProvider{};
        entry.prices = {0, 0, 0};
        entry.json_mode = true;
      }
      const std::string base_url = trimmed(input.llm.base_url);
      const std::string account = settings::llm_key_account(id);
      const auto former_origin = settings::url_origin(entry.base_url);
      // A new entry has no former key to lose, so it can never trigger the refusal below.
      const bool had_key =
          !inserted &&
          (!entry.key().empty() ||
           (keychain && settings::load_provider_key(*keychain, account, entry.base_url)));
      if (!input.llm.api_key && !inserted &&
          settings::url_origin(entry.base_url) != settings::url_origin(base_url))
        entry.api_key.clear();
      // Set after former_origin and had_key were taken from the old address, and before the
      // keychain lookup, which must use the new one.
      entry.base_url = base_url;
      entry.model = trimmed(input.llm.model);
      if (input.llm.api_key) {
        const std::string k = trimmed(*input.llm.api_key);
        key_writes.push_back({account, k, entry.base_url});
        entry.api_key = k;
        entry.api_key_env.clear();
      } else if (entry.api_key.empty() && keychain) {
        if (auto k = settings::load_provider_key(*keychain, account, entry.base_url))
          entry.api_key = *k;
      }
      // No protocol is exempt here, unlike transcription: a key in force always brings the https
      // check.
      settings::check_provider_address(base_url, kLlmWho, !entry.key().empty());
      if (had_key && entry.key().empty() && !input.llm.api_key && !input.llm.without_key &&
          former_origin != settings::url_origin(base_url))
        refuse_dropped_key(kLlmWho);
      // Selected last, once the checks have passed. Entries of other providers stay in the map, so
      // switching back finds their settings.
      c.llm.use = id;
    }
  };
  try {
    state.engine->update_config(change);
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
  // Only a saved choice may touch the keyring: a refused save leaves the stored keys as they were.
  if (keychain)
    for (const auto& w : key_writes)
      settings::save_provider_key(*keychain, w.account, w.key, w.base_url);

  // Read after the keychain writes, so that key_set reflects them.
  auto view = ai_settings(state);
  telemetry::track("ai_settings_saved", {{"asr_mode", view["mode"]},
                                         {"llm_mode", view["llm_mode"]},
                                         {"llm_provider", view["llm"]["provider"]}});
  return view;
}

}  // namespace harkwell_desktop
