#pragma once
// The signed-in session as the keyring keeps it, and the backend's token answer. Plain values;
// their readers refuse anything but one JSON object of the right shape. Neither is ever logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell_desktop::account {

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // seconds since 1970-01-01 UTC
  std::optional<std::string> oauth_client;

  // Compact JSON, keys in this order, "oauth_client" left out when none.
  std::string to_json() const;
  // Nothing for text that is not such an object (a key missing, a wrong type, trailing text).
  static std::optional<Session> parse(std::string_view text);
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expires_in;

  // Unknown keys are ignored; nothing for text that is not such an object.
  static std::optional<TokenResponse> parse(std::string_view text);
};

}  // namespace harkwell_desktop::account
