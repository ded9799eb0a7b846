/*
 * Signs the user in through a browser, in two variants with the same outline. Each binds a
 * listener on the loopback address, builds an authorize URL that redirects to the listener's port,
 * and passes both to wait_for_callback, which yields a code. That code is exchanged for a session
 * together with the verifier, of which the URL carried only the challenge. The listener has to
 * come before the URL, because the redirect names its port. The client holds the sign-in as
 * registered during the wait, and EndSignIn takes it off again.
 */
#include "harkwell_desktop/account/sign_in.hpp"

#include "form.hpp"
#include "zc_runtime/cloexec_socket.hpp"

namespace harkwell_desktop::account {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Ends the registered sign-in on every way out of a command.
struct EndSignIn {
  AccountClient& client;
  std::uint64_t id;
  // After a successful browser wait this is the second call with the same id, so end_sign_in must
  // accept an id that has already ended.
  ~EndSignIn() { client.end_sign_in(id); }
};

// A listener on 127.0.0.1 (never another address): nothing when the port cannot be bound.
std::optional<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  zc_runtime::open_cloexec(acceptor, endpoint.protocol(), ec);
  // Has to precede bind to have an effect. It lets a fixed port be bound again while connections
  // of an earlier sign-in are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// The closure shares ownership of the client, so the client outlives a late call. It returns
// nothing but true: a browser that fails to open leaves as the AccountError thrown by
// open_browser.
std::function<bool()> opener_for(const std::shared_ptr<AccountClient>& client, std::string url) {
  return [client, url = std::move(url)] {
    open_browser(*client, url);
    return true;
  };
}

}  // namespace

void open_browser(const AccountClient& client, const std::string& url) {
  bool ok = false;
  // An opener that throws and one that returns false end in the same error code, so callers have
  // one case to handle.
  try {
    ok = client.options().opener.open(url);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw AccountError("browser_open_failed");
}

asio::awaitable<void> account_sign_in_with_browser(std::shared_ptr<AccountClient> client,
                                                   l10n::Lang lang) {
  const auto& config = client->config();
  if (!config) throw AccountError("account_unconfigured");
  if (!config->oauth_client_id) throw AccountError("browser_sign_in_unconfigured");
  // Copied so that the token request after the waits sends the same id as the authorize URL.
  const std::string client_id = *config->oauth_client_id;

  // Registered before the ports are tried, so the guard below also ends the sign-in when no port
  // can be bound.
  auto [id, cancel] = client->begin_sign_in();
  EndSignIn end{*client, id};

  std::optional<tcp::acceptor> listener;
  // The first port that binds wins. With ports 5000 and 5001 and the first one taken, the redirect
  // names 5001.
  for (std::uint16_t port : client->options().browser_ports) {
    listener = bind_loopback(client->executor(), port);
    if (listener) break;
  }
  if (!listener) throw AccountError("sign_in_port_busy");
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(listener->local_endpoint().port()) + "/oauth/callback";
  const std::string verifier = random_token();
  const std::string state = random_token();
  const std::string authorize = config->url + "auth/v1/oauth/authorize?" +
                                form_encode({{"response_type", "code"},
                                             {"client_id", client_id},
                                             {"redirect_uri", redirect},
                                             {"state", state},
                                             {"code_challenge", code_challenge(verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"scope", "openid email profile"}});

  // The listener is moved away here, so its port has to be read earlier. The callback path must
  // equal the end of the redirect built above.
  WaitParams wait{
      std::move(*listener), state, client->options().browser_limit,  "/oauth/callback",
      std::move(cancel),    lang,  client->options().shutdown_pause, opener_for(client, authorize)};
  const std::string code = co_await wait_for_callback(std::move(wait));
  // Ended before the session lock is awaited, so the sign-in does not stay registered while the
  // exchange queues behind a refresh.
  client->end_sign_in(id);

  // Held until the function returns, so a refresh in access_token cannot store its own session
  // between this exchange and the save.
  auto slot = co_await client->lock_session();
  auto r = client->request("POST", "/auth/v1/oauth/token");
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // OAuth wants the same redirect_uri here as in the authorize request, and the verifier must hash
  // to the challenge sent there.
  r.body = form_encode({{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", redirect},
                        {"client_id", client_id},
                        {"code_verifier", verifier}});
  const auto response = co_await client->send(std::move(r), "sign_in");
  const auto token = decode<TokenResponse>(response, "sign_in", "sign_in_failed");
  // The client id is stored with the session because access_token picks its refresh endpoint by
  // whether one is present.
  client->save_session(*slot, token, client_id);
}

asio::awaitable<void> account_sign_in_with_apple(std::shared_ptr<AccountClient> client,
                                                 l10n::Lang lang) {
  const auto& config = client->config();
  if (!config) throw AccountError("account_unconfigured");
  if (!config->apple_sign_in) throw AccountError("apple_sign_in_unconfigured");
  const std::string verifier = random_token();
  const std::string nonce = random_token();
  // The random path does here what the state value does in the other variant, which is why the
  // wait below gets no state.
  const std::string path = "/auth/callback/" + nonce;
  // Port 0 lets the system choose a free port, so the real number must be read back before the
  // redirect can be built.
  auto listener = bind_loopback(client->executor(), 0);
  if (!listener) throw AccountError("apple_sign_in_failed");
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) throw AccountError("apple_sign_in_failed");
  const std::string redirect = "http://127.0.0.1:" + std::to_string(local.port()) + path;
  const std::string authorize = config->url + "auth/v1/authorize?" +
                                form_encode({{"provider", "apple"},
                                             {"redirect_to", redirect},
                                             {"code_challenge", code_challenge(verifier)},
                                             {"code_challenge_method", "s256"}});

  // Registered after the listener is bound, so the failures above have nothing to end. The block
  // below ends the registration before the token request starts.
  auto [id, cancel] = client->begin_sign_in();
  std::string code;
  {
    EndSignIn end{*client, id};
    WaitParams wait{std::move(*listener),
                    std::nullopt,
                    client->options().apple_limit,
                    path,
                    std::move(cancel),
                    lang,
                    client->options().shutdown_pause,
                    opener_for(client, authorize)};
    std::optional<std::string> failed;
    try {
      code = co_await wait_for_callback(std::move(wait));
    } catch (const AccountError& e) {
      // A cancelled sign-in and a browser that did not open keep their own codes. Other
      // AccountErrors become the general one, and other exception types pass through unchanged.
      failed = e.code() == "sign_in_cancelled" || e.code() == "browser_open_failed"
                   ? e.code()
                   : "apple_sign_in_failed";
    }
    if (failed) throw AccountError(*failed);
  }
  nlohmann::ordered_json body;
  body["auth_code"] = code;
  body["code_verifier"] = verifier;
  co_await client->sign_in("/auth/v1/token?grant_type=pkce", body, "apple_sign_in_failed");
}

void account_cancel_sign_in(AccountClient& client) {
  client.cancel_sign_in();
}

}  // namespace harkwell_desktop::account
