// The loopback WebSocket peer: a test authority's certificate for "localhost", one IO thread.
#include "zc_test/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "loopback_listener.hpp"
#include "zc_test/test_authority.hpp"

namespace zc_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection simply ends its coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Hides the stream type, so that the state can hold a TLS or a plain connection alike.
struct Connection {
  virtual ~Connection() = default;
  virtual void send(std::string text) = 0;  // on the IO thread
  virtual void close() = 0;                 // on the IO thread
};

}  // namespace

// The coroutines on `io` hold plain references to the state: the server joins its thread before
// the state goes, and destroying `io` then ends every suspended coroutine with it. A coroutine
// holding the state itself would keep it, and so its own frame, alive for ever.
struct WsServer::State {
  bool tls = true;
  std::optional<TestAuthority> authority;  // tls only
  asio::io_context io;
  std::optional<asio::ssl::context> tls_ctx;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Responder responder;
  std::optional<int> refuse;
  std::vector<RecordedRequest> upgrades;
  std::vector<std::string> received;
  std::shared_ptr<Connection> newest;  // touched on the IO thread only
  bool close_next = false;             // a close asked before the connection was accepted

  // Stores a message, wakes the waiters and sends the responder's replies. The responder is copied
  // under the lock but called outside it, so it may itself use methods that take the lock.
  void record(std::string text) {
    Responder r;
    {
      std::lock_guard lock(mu);
      received.push_back(text);
      r = responder;
    }
    changed.notify_all();
    if (r && newest) {
      for (auto& reply : r(text)) newest->send(std::move(reply));
    }
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(websocket::stream<Stream> ws, bool handshake_tls);
};

namespace {

// Sends and closes on a stream it does not own: the reference points into the frame of serve(),
// which must not finish while a write is running.
template <class Stream>
struct WsConnection final : Connection, std::enable_shared_from_this<WsConnection<Stream>> {
  explicit WsConnection(websocket::stream<Stream>& s) : ws(s) {}
  websocket::stream<Stream>& ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;

  void send(std::string text) override {
    outbox.push_back(std::move(text));
    // A stream allows one write at a time. If "b" is sent while "a" is being written, it only
    // joins the queue and the running drain picks it up.
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), drain(this->shared_from_this()), asio::detached);
  }
  // The shared pointer is a parameter, and so lives in the coroutine's frame and keeps the
  // connection alive across each suspension.
  static asio::awaitable<void> drain(std::shared_ptr<WsConnection> self) {
    while (!self->outbox.empty() && !self->closed) {
      // Moved into the frame because the buffer must stay valid until the write ends, while the
      // queue may grow meanwhile.
      auto text = std::move(self->outbox.front());
      self->outbox.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), kAwait);
      (void)n;
      if (ec) break;
    }
    self->writing = false;
  }
  void close() override {
    if (closed) return;
    // Set before the close frame goes out: a second call does nothing, and drain stops after the
    // write in hand.
    closed = true;
    asio::co_spawn(
        ws.get_executor(),
        [self = this->shared_from_this()]() -> asio::awaitable<void> {
          auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, kAwait);
          (void)ec;
        },
        asio::detached);
  }
};

}  // namespace

// Runs one client from handshake to end. The stream is moved into this coroutine's frame and lives
// there until it returns.
template <class Stream>
asio::awaitable<void> WsServer::State::serve(websocket::stream<Stream> ws, bool handshake_tls) {
  // A plain TCP stream has no handshake to call, so this part must not be compiled for it.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    if (handshake_tls) {
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kAwait);
      if (ec) co_return;  // the client refused the certificate, as some tests expect
    }
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read here rather than by the WebSocket layer, so that it can be
  // recorded and, if asked, refused with an ordinary HTTP response.
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, req, kAwait);
  (void)rn;
  if (rec) co_return;
  RecordedRequest recorded;
  recorded.method = std::string(req.method_string());
  recorded.target = std::string(req.target());
  const auto q = recorded.target.find('?');
  // "/v1?x=1" gives the path "/v1" and the query "x=1". Without a "?" the position is npos and the
  // whole target is the path.
  recorded.path = recorded.target.substr(0, q);
  recorded.query = q == std::string::npos ? "" : recorded.target.substr(q + 1);
  for (const auto& h : req) recorded.headers.emplace_back(h.name_string(), h.value());
  std::optional<int> refused;
  {
    std::lock_guard lock(mu);
    // Recorded before the refusal is decided, so refused attempts show up in upgrades() too.
    upgrades.push_back(recorded);
    refused = refuse;
  }
  changed.notify_all();
  if (refused) {
    http::response<http::string_body> res{static_cast<http::status>(*refused), req.version()};
    res.body() = "refused";
    res.prepare_payload();
    res.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(ws.next_layer(), res, kAwait);
    (void)wec;
    (void)wn;
    co_return;
  }
  // The request has already been taken off the stream, so it is handed over for the handshake.
  auto [aec] = co_await ws.async_accept(req, kAwait);
  if (aec) co_return;
  auto conn = std::make_shared<WsConnection<Stream>>(ws);
  newest = conn;
  // The pending close is used up by the first connection accepted after it.
  if (std::exchange(close_next, false)) conn->close();
  for (;;) {
    beast::flat_buffer frame;
    auto [ec, n] = co_await ws.async_read(frame, kAwait);
    (void)n;
    if (ec) break;
    // Binary messages are read but not recorded.
    if (ws.got_text()) record(beast::buffers_to_string(frame.data()));
  }
  conn->closed = true;
  // A later connection may have taken the place by now and must keep it.
  if (newest == conn) newest.reset();
  // Outgoing writes hold the connection; let them finish with the stream still alive.
  while (conn->writing) {
    // Waiting on a timer gives the IO thread back, so the write can come to its end.
    asio::steady_timer t(io, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Each client gets a coroutine of its own, so several can be connected at once. Closing the
// acceptor ends the loop.
asio::awaitable<void> WsServer::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    if (tls) {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls_ctx);
      asio::co_spawn(io, serve(std::move(ws), true), asio::detached);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      asio::co_spawn(io, serve(std::move(ws), false), asio::detached);
    }
  }
}

WsServer::WsServer(bool tls) : state_(std::make_shared<State>()) {
  state_->tls = tls;
  if (tls) {
    // The name only, so that an address by IP fails the host-name check.
    state_->authority.emplace(TestAuthority::Names::kLocalhostOnly);
    state_->tls_ctx.emplace(asio::ssl::context::tls_server);
    state_->tls_ctx->use_certificate_chain_file(state_->authority->cert_file().string());
    state_->tls_ctx->use_private_key_file(state_->authority->key_file().string(),
                                          asio::ssl::context::pem);
  }
  state_->port = detail::listen_on_loopback(state_->acceptor);
  // Queued before the thread starts: run() returns as soon as there is no work, and the pending
  // accept is what keeps it going.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

WsServer::~WsServer() {
  asio::post(state_->io, [s = state_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    // run() returns even though coroutines are still suspended; they are destroyed with the
    // context.
    s->io.stop();
  });
  if (state_->thread.joinable()) state_->thread.join();
}

// Empty for a server without TLS.
std::filesystem::path WsServer::ca_file() const {
  return state_->authority ? state_->authority->ca_file() : std::filesystem::path();
}

std::string WsServer::url(const std::string& path) const {
  // The TLS address uses the name because the certificate covers no IP address.
  return (state_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(state_->port) +
         path;
}

void WsServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void WsServer::refuse_upgrades(std::optional<int> status) {
  std::lock_guard lock(state_->mu);
  state_->refuse = status;
}

// Blocks until the IO thread has handled the request, so it must not be called on that thread, for
// instance from a responder. True means that the text was queued on the newest connection, not
// that it arrived; false means that there is none.
bool WsServer::send(const std::string& text) {
  std::promise<bool> sent;
  auto done = sent.get_future();
  asio::post(state_->io, [s = state_.get(), text, &sent] {
    if (!s->newest) return sent.set_value(false);
    s->newest->send(text);
    sent.set_value(true);
  });
  return done.get();
}

// Returns without waiting for the close to happen.
void WsServer::close_connection() {
  asio::post(state_->io, [s = state_.get()] {
    if (s->newest) {
      s->newest->close();
    } else {
      s->close_next = true;
    }
  });
}

std::vector<RecordedRequest> WsServer::upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

std::vector<std::string> WsServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool WsServer::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested at once and after each notification, with the mutex held, so it must
  // not call methods of this server that lock it. False means that it still did not hold at the
  // timeout.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->received); });
}

}  // namespace zc_test
