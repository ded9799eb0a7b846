/*
 * Stores provider API keys in the keychain together with the origin they were typed for, and gives
 * them back only for that origin. url_origin supplies the normalised form on both sides:
 * save_provider_key records it, and load_provider_key compares it with the address now in use.
 * check_provider_address is separate from storage and decides whether an address can be used at
 * all, and with a key.
 */
#include "harkwell_desktop/settings/provider_keys.hpp"

#include <curl/curl.h>

#include <memory>

#include "harkwell_desktop/account/client.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_net/secret_transport.hpp"

namespace harkwell_desktop::settings {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part into a std::string and frees curl's buffer. A part that is absent or cannot be
// read gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Changes only A to Z and ignores the locale, so origins compare the same on every system.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string llm_key_account(std::string_view provider_id) {
  return "llm:" + std::string(provider_id);
}

// Reduces an address to scheme, host and port, so a changed path keeps the key. Scheme HTTPS, host
// Api.Example and path /v1 give https, api.example and port 443, the same origin as with 443
// written out. Blank or unparsable text gives nullopt.
std::optional<std::string> url_origin(std::string_view base_url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(zc_core::config::text::trim(base_url));
  // The flag admits schemes that libcurl cannot transfer; check_provider_address parses without it
  // and is stricter.
  if (text.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // An unknown scheme has no default port; its origin then carries none.
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string origin = ascii_lower(*scheme) + "://" + ascii_lower(*host);
  if (port) origin += ":" + *port;
  return origin;
}

void check_provider_address(std::string_view base_url, std::string_view who, bool sends_key) {
  const std::string text(zc_core::config::text::trim(base_url));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  bool usable = false;
  // Parsed as a transfer parses it: no scheme guessed, so "example.com" is not an address.
  if (u && !text.empty() && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    const std::string s = scheme ? ascii_lower(*scheme) : std::string();
    // libcurl may know other schemes, such as ftp, so the two usable ones are named here.
    usable = (s == "http" || s == "https") && host && !host->empty();
  }
  if (!usable)
    throw zc_core::Error(std::string(who) +
                         " address must be a full http:// or https:// address, like "
                         "https://api.example.com/v1");
  // An address that is sent no key may use plain http, which a server on the local network often
  // needs.
  if (sends_key)
    zc_net::require_secret_transport(text,
                                     std::string(who) + " address must use https:// to send a key");
}

// An unusable address, a missing item, broken JSON, another origin and a blank key all give
// nullopt, so callers see one case: there is no key for this address.
std::optional<std::string> load_provider_key(platform::Keychain& keychain, std::string_view account,
                                             std::string_view base_url) {
  const auto origin = url_origin(base_url);
  if (!origin) return std::nullopt;
  const auto stored = account::load_byok_secret(account, keychain);
  if (!stored) return std::nullopt;
  try {
    const auto item = zc_core::json::parse(*stored);
    // An item without an origin (written before origins were kept) serves no one.
    if (!item.is_object() || !item.contains("origin") || !item.contains("key")) return std::nullopt;
    const auto& o = item["origin"];
    const auto& k = item["key"];
    // A plain string comparison is enough because the stored origin was written by url_origin as
    // well.
    if (!o.is_string() || !k.is_string() || o.get<std::string>() != *origin) return std::nullopt;
    const auto key = zc_core::config::text::trim(k.get_ref<const std::string&>());
    if (key.empty()) return std::nullopt;
    return std::string(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A blank key passes an empty item instead of JSON, so no old key is written back. Each account
// holds one item with one origin, so saving a key for a new address replaces the one for the
// former address.
void save_provider_key(platform::Keychain& keychain, std::string_view account, std::string_view key,
                       std::string_view base_url) {
  const auto trimmed = zc_core::config::text::trim(key);
  std::string item;
  if (!trimmed.empty()) {
    item = "{\"key\":";
    zc_core::json::append_string(item, trimmed);
    item += ",\"origin\":";
    zc_core::json::append_string(item, url_origin(base_url).value_or(""));
    item += "}";
  }
  try {
    account::save_byok_secret(account, item, keychain);
  } catch (const std::exception&) {
    // The key is in the settings already; a keyring that refuses only loses the spare copy.
  }
}

}  // namespace harkwell_desktop::settings
