// The WebSocket client over Beast, plain or over OpenSSL.
#include "zc_net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "zc_runtime/cloexec_socket.hpp"

namespace zc_net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The checked pieces of an address: host has lost any IPv6 brackets, port is decimal text and
// target begins with a slash.
struct Address {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

// Connects to the first of `endpoints` that answers, each try on a close-on-exec socket of its
// own (Asio's range connect would open each one inheritable). The last try's error, or none.
asio::awaitable<boost::system::error_code> connect_cloexec(
    beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
  // Stays the result when there are no endpoints to try.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto& socket = stream.socket();
    boost::system::error_code ignored;
    // A failed try can leave the socket open. It is closed so that it can be reopened for the next
    // endpoint, which may switch between IPv4 and IPv6.
    socket.close(ignored);
    zc_runtime::open_cloexec(socket, entry.endpoint().protocol(), ec);
    if (ec) continue;
    auto [cec] = co_await stream.async_connect(entry.endpoint(), kAwait);
    ec = cec;
    if (!ec) co_return ec;
  }
  co_return ec;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host.starts_with("127.");
}

Address parse_address(std::string_view url, const WsConnectOptions& options) {
  Address a;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    a.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw zc_core::Error("Invalid WebSocket address");
  }
  // The authority ends at the first slash or question mark: h:8443/a?b gives authority h:8443 and
  // target /a?b, while h?b gives target /?b.
  const auto slash = rest.find_first_of("/?");
  const auto authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (a.target.front() == '?') a.target.insert(0, "/");
  const auto colon = authority.rfind(':');
  const bool bracketed = authority.starts_with('[');
  // A colon inside brackets belongs to an IPv6 address. In [::1]:9000 the last colon follows the
  // closing bracket, so the port is 9000; in [::1] it follows another colon, so the whole text is
  // the host and the default port applies.
  if (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']')) {
    a.host = std::string(authority.substr(0, colon));
    a.port = std::string(authority.substr(colon + 1));
  } else {
    a.host = std::string(authority);
    a.port = a.secure ? "443" : "80";
  }
  const bool port_ok = !a.port.empty() && a.port.size() <= 5 &&
                       a.port.find_first_not_of("0123456789") == std::string::npos;
  const bool host_ok = !a.host.empty() && a.host.find_first_of("@ \t\r\n/\\") == std::string::npos;
  if (!port_ok || !host_ok) throw zc_core::Error("Invalid WebSocket address");
  // Plain ws also needs the caller's permission. This runs while the brackets are still on, since
  // is_loopback looks for [::1]; the resolver later gets the bare ::1.
  if (!a.secure && !(options.allow_plain_loopback && is_loopback(a.host))) {
    throw zc_core::Error("Invalid WebSocket address");
  }
  if (a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

[[noreturn]] void fail(std::string_view what, const boost::system::error_code& ec) {
  throw zc_core::Error(std::string(what) + ": " + ec.message());
}

}  // namespace

WsUpgradeRefused::WsUpgradeRefused(int status)
    : zc_core::Error("WebSocket upgrade refused (HTTP " + std::to_string(status) + ")"),
      status_(status) {}

// Hides the stream type, so WebSocket works the same over plain TCP and TLS. The destructor is
// virtual because the owning unique_ptr deletes through this base.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<void> send_text(std::string text) = 0;
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  virtual void abort() noexcept = 0;
};

namespace {

// Serves both transports; the constructor passes its arguments on to the underlying stream: an
// executor for TCP, an executor and a TLS context for TLS.
template <class Stream>
struct StreamImpl final : WebSocket::Impl {
  template <class... Args>
  explicit StreamImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}

  asio::awaitable<void> send_text(std::string text) override {
    ws.text(true);
    // The coroutine frame owns text, so the buffer stays valid while the write is suspended.
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
    (void)n;
    if (ec) fail("WebSocket send failed", ec);
  }

  asio::awaitable<std::optional<WsMessage>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    (void)n;
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) fail("WebSocket read failed", ec);
    co_return WsMessage{beast::buffers_to_string(buffer.data()), ws.got_text()};
  }

  void abort() noexcept override {
    boost::system::error_code ignored;
    // Skips the WebSocket and TLS goodbyes. The error_code overload keeps close from throwing
    // inside a noexcept method.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<Stream> ws;
};

template <class Ws>
asio::awaitable<void> upgrade(Ws& ws, const Address& a, const WsConnectOptions& options) {
  // Because set replaces an earlier field of the same name, a name given twice in the options goes
  // out once, with its last value.
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](
                                                      websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  // The scheme's default port is left out of the Host value: wss on 443 sends h, wss on 8443 sends
  // h:8443, and ws on 443 sends h:443.
  const auto host = a.port == (a.secure ? "443" : "80") ? a.host : a.host + ":" + a.port;
  auto [ec] = co_await ws.async_handshake(res, host, a.target, kAwait);
  // The server answered without switching protocols; res holds that answer, so its status can be
  // passed on.
  if (ec == websocket::error::upgrade_declined) throw WsUpgradeRefused(res.result_int());
  if (ec) fail("WebSocket connection failed", ec);
  // Service frames are small JSON texts; refuse anything absurd.
  ws.read_message_max(16 * 1024 * 1024);
}

}  // namespace

// Applies the address rules of connect without touching the network; a bad address throws.
void WebSocket::check_address(std::string_view url, const WsConnectOptions& options) {
  parse_address(url, options);
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::connect(std::string_view url,
                                                               WsConnectOptions options) {
  // Copies what it needs out of url before the first suspension, so the view need only last until
  // the coroutine starts running.
  const auto a = parse_address(url, options);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, kAwait);
  if (rec) fail("WebSocket connection failed", rec);

  if (!a.secure) {
    auto impl = std::make_unique<StreamImpl<beast::tcp_stream>>(ex);
    const auto cec = co_await connect_cloexec(beast::get_lowest_layer(impl->ws), endpoints);
    if (cec) fail("WebSocket connection failed", cec);
    co_await upgrade(impl->ws, a, options);
    co_return std::make_shared<WebSocket>(std::move(impl));
  }

  using SecureImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  // A given CA file takes the place of the system's default roots instead of adding to them.
  if (options.ca_file) {
    tls->load_verify_file(options.ca_file->string(), ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  if (ec) fail("WebSocket connection failed", ec);
  // Verification is set up before SecureImpl is made, because an SSL object takes over its
  // context's settings at creation. The handshake then fails unless the certificate chains to a
  // loaded root and names a.host.
  tls->set_verify_mode(asio::ssl::verify_peer);
  tls->set_verify_callback(asio::ssl::host_name_verification(a.host));

  // The stream refers to its TLS context, which must outlive it.
  struct Holder final : Impl {
    // Declared before inner so that it is destroyed after it.
    std::shared_ptr<asio::ssl::context> ctx;
    std::unique_ptr<SecureImpl> inner;
    asio::awaitable<void> send_text(std::string text) override {
      return inner->send_text(std::move(text));
    }
    asio::awaitable<std::optional<WsMessage>> read() override { return inner->read(); }
    void abort() noexcept override { inner->abort(); }
  };
  auto holder = std::make_unique<Holder>();
  holder->ctx = tls;
  holder->inner = std::make_unique<SecureImpl>(ex, *tls);
  auto& ws = holder->inner->ws;
  // The name goes out in the client's first TLS message, so it must be set before the handshake.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), a.host.c_str())) {
    throw zc_core::Error("WebSocket connection failed: cannot set the server name");
  }
  const auto cec = co_await connect_cloexec(beast::get_lowest_layer(ws), endpoints);
  if (cec) fail("WebSocket connection failed", cec);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) fail("WebSocket connection failed", hec);
  co_await upgrade(ws, a, options);
  co_return std::make_shared<WebSocket>(std::move(holder));
}

// The returned awaitable runs on impl_, so the WebSocket must stay alive until it finishes; the
// same holds for read().
asio::awaitable<void> WebSocket::send_text(std::string text) {
  return impl_->send_text(std::move(text));
}

asio::awaitable<std::optional<WsMessage>> WebSocket::read() { return impl_->read(); }

void WebSocket::abort() noexcept { impl_->abort(); }

}  // namespace zc_net
