#pragma once
// The bodies of the account commands that are not sign-in flows. Each takes the shared account
// client; the asynchronous ones throw AccountError, whose JSON the command hands back as its
// rejection.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/account/client.hpp"

namespace harkwell_desktop::account {

// {"appleSignIn", "browserSignIn", "enabled"}: which sign-in ways this build offers. Never fails.
nlohmann::ordered_json account_configuration(const AccountClient& client);

// The signed-in account's record as the managed service returns it ("{base}/me", with the access
// token as bearer), or null when nobody is signed in. `refresh` is read and changes nothing.
boost::asio::awaitable<nlohmann::json> account_status(std::shared_ptr<AccountClient> client,
                                                      bool refresh);

// Asks the backend to mail a one-time code to the trimmed address: "email_invalid" without a
// request for more than 254 bytes or no "@".
boost::asio::awaitable<void> account_send_code(std::shared_ptr<AccountClient> client,
                                               std::string_view email);

// Signs in with the mailed code: "invalid_code" without a request unless the trimmed code is six
// ASCII digits.
boost::asio::awaitable<void> account_verify_code(std::shared_ptr<AccountClient> client,
                                                 std::string_view email, std::string_view code);

// Forgets the session (keyring first) and tells the backend in the background; returns once the
// session is gone locally. "account_unconfigured", or the keyring's "keychain_unavailable" (then
// nothing is sent).
boost::asio::awaitable<void> account_sign_out(std::shared_ptr<AccountClient> client);

}  // namespace harkwell_desktop::account
