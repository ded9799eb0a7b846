#pragma once
// The account backend's configuration, read once from the environment over the built-in
// defaults (build settings; empty ones leave the account unconfigured). A plain value.
#include <optional>
#include <string>

namespace harkwell_desktop::account {

struct Config {
  std::string url;  // "https://<host>[:port]/": the backend's root
  std::string publishable_key;
  std::string keychain_service;  // "com.harkwell.desktop.auth." + the origin of `url`
  std::optional<std::string> oauth_client_id;
  bool apple_sign_in = false;

  // The configuration from HARKWELL_SUPABASE_URL, HARKWELL_SUPABASE_PUBLISHABLE_KEY,
  // HARKWELL_APPLE_SIGN_IN and HARKWELL_OAUTH_CLIENT_ID (read with telemetry::setting), or nothing
  // when the address is not a plain https root or no publishable key is given. Never fails.
  static std::optional<Config> load();
};

// The built-in defaults (build settings): backend address, publishable key, OAuth client id.
std::string builtin_backend_url();
std::string builtin_publishable_key();
std::string builtin_oauth_client_id();

}  // namespace harkwell_desktop::account
