/*
 * Builds the account configuration from named settings, with values compiled into the program as
 * defaults for the backend address, key and client id. The address is parsed with libcurl and
 * reduced to a normalised https origin, from which both the request base and the keychain service
 * name are made. Without a usable address or a key there is no configuration at all, whereas a bad
 * OAuth client id only leaves that one field empty.
 */
#include "harkwell_desktop/account/config.hpp"

#include <curl/curl.h>

#include <memory>

#include "harkwell_desktop/telemetry/settings.hpp"
#include "zc_core/config/text.hpp"

namespace harkwell_desktop::account {

std::string builtin_backend_url() {
  return HARKWELL_BUILTIN_ACCOUNT_URL;
}
std::string builtin_publishable_key() {
  return HARKWELL_BUILTIN_ACCOUNT_KEY;
}
std::string builtin_oauth_client_id() {
  return HARKWELL_BUILTIN_OAUTH_CLIENT_ID;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one URL component and frees libcurl's buffer. A component that is not there makes
// curl_url_get fail, so nothing here also means absent; https_origin relies on that to refuse user
// names, queries and the like.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

// "https://<host>[:port]" for a plain https root address (an empty path or "/", nothing else).
std::optional<std::string> https_origin(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") return std::nullopt;
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
      part(u.get(), CURLUPART_OPTIONS) || part(u.get(), CURLUPART_QUERY) ||
      part(u.get(), CURLUPART_FRAGMENT))
    return std::nullopt;
  // The raw text decides "?" and "#" with nothing after them, which the parser drops.
  if (text.find_first_of("?#") != std::string::npos) return std::nullopt;
  const auto path = part(u.get(), CURLUPART_PATH);
  // libcurl reports "/" for an address without a path, so both spellings of the root pass and any
  // deeper path is refused.
  if (path && !path->empty() && *path != "/") return std::nullopt;
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // Lower case and the dropped port 443 give equal addresses one spelling: HOST with port 443
  // becomes the same origin as host without a port. The origin is part of the keychain service
  // name, so two spellings would otherwise mean two separate sessions.
  for (char& c : *host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string origin = "https://" + *host;
  if (auto port = part(u.get(), CURLUPART_PORT); port && *port != "443") origin += ":" + *port;
  return origin;
}

bool client_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<Config> Config::load() {
  using telemetry::setting;
  const auto url = setting("HARKWELL_SUPABASE_URL", builtin_backend_url());
  if (!url) return std::nullopt;
  const auto origin = https_origin(*url);
  if (!origin) return std::nullopt;
  auto key = setting("HARKWELL_SUPABASE_PUBLISHABLE_KEY", builtin_publishable_key());
  if (!key) return std::nullopt;

  Config c;
  // The trailing slash is what AccountClient::request counts on when it cuts the leading slash off
  // its path.
  c.url = *origin + "/";
  c.publishable_key = std::move(*key);
  // One service per origin, so a session from one backend is not picked up after switching to
  // another.
  c.keychain_service = "com.harkwell.desktop.auth." + *origin;
  // Only the exact value "1" turns this on; "true" does not.
  c.apple_sign_in = setting("HARKWELL_APPLE_SIGN_IN").value_or("") == "1";
  if (auto id = setting("HARKWELL_OAUTH_CLIENT_ID", builtin_oauth_client_id())) {
    const std::string_view trimmed = zc_core::config::text::trim(*id);
    // Between 1 and 128 characters from letters, digits, "-" and "_". An id that fails is dropped
    // without an error, and account_configuration then reports browserSignIn as false.
    bool ok = !trimmed.empty() && trimmed.size() <= 128;
    for (char ch : trimmed) ok = ok && client_id_char(ch);
    if (ok) c.oauth_client_id = std::string(trimmed);
  }
  return c;
}

}  // namespace harkwell_desktop::account
