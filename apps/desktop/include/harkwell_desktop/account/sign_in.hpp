#pragma once
// Sign-in through the browser: an OAuth authorization-code request with PKCE (or the backend's
// Apple provider) whose redirect comes back to a small HTTP server on 127.0.0.1 that lives only
// while one sign-in waits. The commands run as tasks on the runtime; at most one sign-in waits at
// a time (a newer one, or the cancel command, ends the waiting one with "sign_in_cancelled").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "harkwell_desktop/account/client.hpp"
#include "harkwell_desktop/l10n.hpp"
#include "zc_runtime/oneshot.hpp"

namespace harkwell_desktop::account {

// The query of a callback request.
struct OAuthCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;

  // Nothing when the query is not URL-encoded UTF-8 form data or names one of the three keys
  // twice; other keys are ignored.
  static std::optional<OAuthCallback> parse(std::string_view query);
};

// What the sign-in's server allows a peer that connects and stalls: any local process may
// connect while a sign-in waits, and each open connection costs a descriptor.
// A request's line and headers must have arrived this long after the connection was accepted.
inline constexpr std::chrono::seconds kCallbackHeadTimeout{10};
// Connections served at once; while this many are open, nothing is accepted and further peers
// wait in the listener's backlog.
inline constexpr std::size_t kCallbackMaxConnections = 256;

struct CallbackLimits {
  std::chrono::milliseconds head_timeout = kCallbackHeadTimeout;
  std::size_t max_connections = kCallbackMaxConnections;
};

// What a sign-in's wait is given. The wait owns the listener from then on.
struct WaitParams {
  boost::asio::ip::tcp::acceptor listener;
  std::optional<std::string> expected_state;  // none: any state (Apple)
  std::chrono::nanoseconds limit;
  std::string path;
  zc_runtime::OneshotReceiver<std::monostate> cancel;
  l10n::Lang lang;
  std::chrono::milliseconds shutdown_pause{300};
  // Opens the browser, on the blocking pool while the server already serves (a browser may run
  // in the foreground until the redirect has been answered); false or a throw ends the wait with
  // "browser_open_failed". None: nothing is opened.
  std::function<bool()> open;
  CallbackLimits limits{};
};

// Serves GET `path` on the listener, at most `limits.max_connections` connections at once, each
// closed unanswered when its head misses `limits.head_timeout` (a failed accept is dropped, after
// zc_runtime::accept_pause), until the first of: a callback outcome (the authorization
// code, or "sign_in_cancelled"/"sign_in_failed"), the cancel signal ("sign_in_cancelled"), the
// limit ("sign_in_timed_out"), the opener's failure ("browser_open_failed"), the server's end
// ("sign_in_failed"). Then pauses `shutdown_pause` so the browser gets its page, and shuts the
// server down. Returns the code or throws AccountError without request id.
boost::asio::awaitable<std::string> wait_for_callback(WaitParams params);

// The HTML of the page a callback gets (status 200, served with "Cache-Control: no-store",
// "Referrer-Policy: no-referrer", "text/html; charset=utf-8"): success or failure, in `lang`.
// It echoes nothing of the request.
std::string callback_page(l10n::Lang lang, bool success);

// Opens `url` with the client's opener; AccountError("browser_open_failed") when it cannot be
// started or ends with a failure. Blocking (at most the opener's wait).
void open_browser(const AccountClient& client, const std::string& url);

// PKCE material: 32 random bytes in unpadded URL-safe Base64 (43 characters), and the challenge
// of a verifier (the same encoding of its SHA-256 digest).
std::string random_token();
std::string code_challenge(std::string_view verifier);

// The sign-in commands; `lang` is the page language (the settings' output_lang, parsed when the
// command starts). Both return once the session is stored, or throw AccountError.
boost::asio::awaitable<void> account_sign_in_with_browser(std::shared_ptr<AccountClient> client,
                                                          l10n::Lang lang);
boost::asio::awaitable<void> account_sign_in_with_apple(std::shared_ptr<AccountClient> client,
                                                        l10n::Lang lang);
// Ends the waiting sign-in with "sign_in_cancelled"; nothing when none waits. Never waits.
void account_cancel_sign_in(AccountClient& client);

}  // namespace harkwell_desktop::account
