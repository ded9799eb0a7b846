#pragma once
// API keys typed for the user's own transcription and summary providers, kept in the keychain
// beside the settings. Each item remembers the origin (scheme, host and port) of the address it
// was typed for, and is handed out only for that origin: a key typed for one provider never
// reaches another provider's server. Functions are safe from any thread; they block on the keyring.
#include <optional>
#include <string>
#include <string_view>

#include "harkwell_desktop/platform/keychain.hpp"

namespace harkwell_desktop::settings {

// The keychain account of the transcription key, and the one of a summary provider's key.
inline constexpr std::string_view kAsrKeyAccount = "asr";
std::string llm_key_account(std::string_view provider_id);

// "scheme://host:port" of an address, scheme and host lower-cased and the port always written
// (the scheme's default when none is given); none when the text is not an absolute URL with a
// host.
std::optional<std::string> url_origin(std::string_view base_url);

// Refuses a provider address that cannot work, before anything is saved. `who` names the
// address's owner as the sentence opens ("The transcription provider's"). Throws zc_core::Error
// "{who} address must be a full http:// or https:// address, like https://api.example.com/v1"
// unless `base_url` is an absolute http(s) URL with a host; and, when `sends_key`, "{who} address
// must use https:// to send a key" where zc_net::may_carry_secret refuses the address (the rule
// every client applies before it sends a key).
void check_provider_address(std::string_view base_url, std::string_view who, bool sends_key);

// The key stored under `account` when it was typed for the origin of `base_url`; none when
// there is no item, it is unreadable, blank, or belongs to another origin. Never fails.
std::optional<std::string> load_provider_key(platform::Keychain& keychain, std::string_view account,
                                             std::string_view base_url);

// Stores the trimmed `key` under `account` with the origin of `base_url`; a blank key deletes
// the item. Failures of the keyring are ignored.
void save_provider_key(platform::Keychain& keychain, std::string_view account, std::string_view key,
                       std::string_view base_url);

}  // namespace harkwell_desktop::settings
