/*
 * Implements the account operations on top of AccountClient: reporting configuration and status,
 * requesting and verifying an emailed code, and signing out. User input is trimmed and checked
 * before any request is made, and failures surface as AccountError codes. Storing a session is
 * left to the client's sign_in, while signing out takes the session lock itself.
 */
#include "harkwell_desktop/account/commands.hpp"

#include "zc_core/config/text.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_runtime/task.hpp"

namespace harkwell_desktop::account {

// Needs no network or keychain. The checks on config come first in each expression because an
// unconfigured client has nothing to dereference; it then yields false for all three fields.
nlohmann::ordered_json account_configuration(const AccountClient& client) {
  const auto& config = client.config();
  nlohmann::ordered_json view;
  view["appleSignIn"] = config && config->apple_sign_in;
  view["browserSignIn"] = config && config->oauth_client_id.has_value();
  view["enabled"] = config.has_value();
  return view;
}

// Gives the backend's record, or null when the user is signed out.
boost::asio::awaitable<nlohmann::json> account_status(std::shared_ptr<AccountClient> client,
                                                      bool refresh) {
  (void)refresh;  // the record is read the same way either way
  bool signed_out = false;
  nlohmann::json record;
  try {
    const std::string base = client->managed_base();
    const std::string token = co_await client->access_token();
    zc_net::Request r;
    r.method = "GET";
    r.url = base + "/me";
    r.headers.set("apikey", client->config()->publishable_key);
    r.headers.set("Authorization", "Bearer " + token);
    const auto response = co_await client->send(std::move(r), "account_status");
    record = decode<nlohmann::json>(response, "account_status", "account_service_unavailable");
  } catch (const AccountError& e) {
    // Only this code means signed out, whether it comes from getting the token or from the
    // backend's 401. Network and service errors are rethrown, so an outage does not look like a
    // sign-out.
    if (e.code() != "sign_in_required") throw;
    signed_out = true;
  }
  if (signed_out) co_return nullptr;
  co_return record;
}

// An asio awaitable starts only when awaited, so the text behind email has to stay alive until
// then.
boost::asio::awaitable<void> account_send_code(std::shared_ptr<AccountClient> client,
                                               std::string_view email) {
  const std::string_view address = zc_core::config::text::trim(email);
  // A rough local test on the trimmed text: 254 bytes with an "@" pass, 255 do not. A backend
  // refusal in the 4xx range is mostly mapped to the same email_invalid code below.
  if (address.size() > 254 || address.find('@') == std::string_view::npos)
    throw AccountError("email_invalid");
  auto r = client->request("POST", "/auth/v1/otp");
  nlohmann::ordered_json body;
  body["create_user"] = true;
  body["email"] = std::string(address);
  r.headers.set("Content-Type", "application/json");
  r.body = zc_core::json::dump_compact(body);
  // The answer is decoded for its checks alone: the status must be 2xx and the body must parse as
  // JSON, but its content is not used.
  const auto response = co_await client->send(std::move(r), "send_code");
  (void)decode<nlohmann::json>(response, "send_code", "email_invalid");
}

boost::asio::awaitable<void> account_verify_code(std::shared_ptr<AccountClient> client,
                                                 std::string_view email, std::string_view code) {
  const std::string_view c = zc_core::config::text::trim(code);
  // The length test comes first and the loop can only turn the result to false. " 123456 " passes
  // after trimming; "12345" and "12345a" throw without a request, under the same code a backend
  // refusal gives.
  bool six_digits = c.size() == 6;
  for (char ch : c) six_digits = six_digits && ch >= '0' && ch <= '9';
  if (!six_digits) throw AccountError("invalid_code");
  nlohmann::ordered_json body;
  body["email"] = std::string(zc_core::config::text::trim(email));
  body["token"] = std::string(c);
  body["type"] = "email";
  co_await client->sign_in("/auth/v1/verify", body, "invalid_code");
}

// Clears the local session first and tells the backend afterwards, without waiting for its answer.
// If the local clearing fails, the error goes to the caller and no logout is sent.
boost::asio::awaitable<void> account_sign_out(std::shared_ptr<AccountClient> client) {
  if (!client->config()) throw AccountError("account_unconfigured");
  std::optional<std::string> token;
  {
    // This scope ends the session lock before the logout request is built, so the network call
    // does not hold up other users of the session.
    auto slot = co_await client->lock_session();
    try {
      client->load_session(*slot);
    } catch (const AccountError&) {
      // Unreadable: the clearing below decides.
    }
    // Copied out now because clear_session destroys the session, and the logout still needs the
    // token to identify itself.
    if (slot->session) token = slot->session->access_token;
    client->clear_session(*slot);
  }
  // No readable session means there is no token to revoke, and the local clearing was all there
  // was to do.
  if (!token) co_return;
  zc_net::Request r;
  try {
    r = client->request("POST", "/auth/v1/logout?scope=local");
  } catch (const AccountError&) {
    co_return;
  }
  r.headers.set("Authorization", "Bearer " + *token);
  // The task holds its own shared_ptr to the client, which keeps the client alive until the
  // request ends even if the caller has let go of it. The lambda is mutable so that the request
  // can be moved out.
  zc_runtime::spawn(client->executor(),
                    [client, r = std::move(r)]() mutable -> boost::asio::awaitable<void> {
                      try {
                        (void)co_await client->send(std::move(r), "sign_out");
                      } catch (const std::exception&) {
                        // The local session is gone already; the backend's answer changes nothing.
                      }
                    });
}

}  // namespace harkwell_desktop::account
