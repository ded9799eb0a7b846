/*
 * Serves scripted HTTP/1.1 replies on the loopback interface and records what clients send, so a
 * test can check both sides. start() opens the port and runs an Asio context on one thread;
 * accept_loop() spawns a coroutine per connection, which reads a request, records it, looks up a
 * handler and sends its Reply, until either side ends the connection. A Reply can also delay, wait
 * at gates, break off or send raw bytes. Routes, recorded requests and counters are shared with
 * the test's threads under State::mutex. stop() ends the thread and carries these over into a new
 * State, so they can still be read and the server started again.
 */
#include "zc_test/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "loopback_listener.hpp"
#include "zc_test/test_authority.hpp"

namespace zc_test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Folds ASCII letters only, whatever the locale, which is what header names need.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Codes not listed get the neutral "Status", so a test can send any number.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Marks input that is not valid HTTP. serve_stream() answers it with a 400, while other exceptions
// just end the connection.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// Returns a copy of the first match; later headers of the same name are ignored.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

// When `pieces` is not empty, it is sent in place of `body`. Without `chunked`, the head gives the
// sum of the piece sizes as Content-Length.
Reply Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds piece_delay,
                    bool chunked) {
  Reply r;
  r.pieces = std::move(pieces);
  r.piece_delay = piece_delay;
  r.chunked = chunked;
  return r;
}

// The bytes replace the whole response, status line included, and the connection closes after
// them.
Reply Reply::bytes(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  return r;
}

// Everything one run of the server needs. The mutex guards the routes, the fallback, the recorded
// requests and the accepted count; the other fields are set up before the thread starts and taken
// down after it is joined.
struct HttpServer::State {
  // Destroyed in reverse: the acceptor goes before the context it belongs to.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  bool running = false;

  std::shared_ptr<TestAuthority> authority;  // https only
  std::shared_ptr<asio::ssl::context> tls;   // https only

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;

  // An exact method wins over "*", and the fallback comes last; it may be empty, which leads to a
  // 404. The handler is returned as a copy so that it runs without the mutex and may itself call
  // on() or requests().
  Handler find_handler(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (auto it = routes.find({r.method, r.path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", r.path}); it != routes.end()) return it->second;
    return fallback;
  }

  // All connections share one thread. Delays and gates suspend just their own coroutine, but a
  // handler that blocks holds up every connection.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
      // Replies go out in several writes; Nagle's algorithm would hold the later ones back.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      {
        std::lock_guard lock(mutex);
        // Counted before any TLS handshake, so a connection whose handshake fails is included.
        ++accepted;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Waits for every gate held before piece `piece`; the server keeps serving meanwhile.
  static asio::awaitable<void> held(const Reply& reply, std::size_t piece) {
    for (const auto& hold : reply.holds) {
      if (hold.before_piece != piece || !hold.gate) continue;
      while (!hold.gate->is_open()) co_await pause(std::chrono::milliseconds(5));
    }
  }

  // Reads more bytes into `buf`; false at end of stream.
  template <class Stream>
  static asio::awaitable<bool> fill(Stream& s, std::string& buf) {
    char tmp[16384];
    boost::system::error_code ec;
    // redirect_error reports end of stream or a reset through `ec`, so a client that hangs up
    // gives false here and not an exception.
    std::size_t n = co_await s.async_read_some(asio::buffer(tmp),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  }

  // Takes one request from `buf`, reading more as needed, and leaves the bytes after it for the
  // next call, so pipelined requests work. False means the stream ended before the request was
  // complete; such a request is not recorded.
  template <class Stream>
  static asio::awaitable<bool> read_request(Stream& s, std::string& buf, RecordedRequest& r) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Not HTTP at all (a TLS handshake, say): answer at once instead of waiting for a blank line.
      if (!buf.empty() && !(buf[0] >= 'A' && buf[0] <= 'Z')) throw BadRequest("not HTTP");
      if (!co_await fill(s, buf)) co_return false;
    }
    std::string_view head(buf.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The target lies between the first and the last space: "GET /a?x=1 HTTP/1.1" gives the target
    // "/a?x=1", the path "/a" and the query "x=1". A line with a single space is rejected.
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) throw BadRequest("bad request line");
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    // `head` stops before the blank line, so a request without headers has no line break in it and
    // the loop is skipped.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      // The last field has no line break after it within `head`, so it runs to the end.
      if (next == std::string_view::npos) next = head.size();
      std::string_view field = head.substr(pos, next - pos);
      auto colon = field.find(':');
      if (colon != std::string_view::npos)
        r.headers.emplace_back(std::string(trim(field.substr(0, colon))),
                               std::string(trim(field.substr(colon + 1))));
      pos = next + 2;
    }
    // `head` and `line` point into `buf` and must not be used after this; `r` holds copies.
    buf.erase(0, end + 4);

    // A client that sends this header may hold back its body until it sees the interim reply, so
    // it has to go out before the body is read.
    if (auto expect = r.header("Expect"); expect && iequals(*expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(kContinue), asio::use_awaitable);
    }
    // Chunked framing takes precedence over a Content-Length. A request with neither has an empty
    // body.
    auto te = r.header("Transfer-Encoding");
    if (te && iequals(*te, "chunked")) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (!co_await fill(s, buf)) co_return false;
        }
        std::size_t size = 0;
        // The size is hexadecimal, so "1a" means 26. Parsing stops at the first other character,
        // which skips a chunk extension.
        std::from_chars(buf.data(), buf.data() + eol, size, 16);
        buf.erase(0, eol + 2);
        if (size == 0) {
          // Trailer fields (none expected) up to the empty line.
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            if (!co_await fill(s, buf)) co_return false;
          }
          buf.erase(0, eol + 2);
          break;
        }
        // The 2 covers the line break after the data. For "5", then "hello", this waits for 7
        // bytes, keeps 5 and removes all 7.
        while (buf.size() < size + 2) {
          if (!co_await fill(s, buf)) co_return false;
        }
        r.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = r.header("Content-Length")) {
      std::size_t length = 0;
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
      while (buf.size() < length) {
        if (!co_await fill(s, buf)) co_return false;
      }
      r.body.assign(buf, 0, length);
      // Removes just the body; what follows is the start of the next request.
      buf.erase(0, length);
    }
    co_return true;
  }

  // Adds a framing header unless the reply brings its own Content-Length or Transfer-Encoding, so
  // a test can declare a length that differs from what is sent.
  static std::string head_of(const Reply& reply, std::size_t body_size, bool closing) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false, has_te = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      has_length |= iequals(k, "Content-Length");
      has_te |= iequals(k, "Transfer-Encoding");
    }
    if (!has_length && !has_te) {
      if (!reply.pieces.empty() && reply.chunked)
        out += "Transfer-Encoding: chunked\r\n";
      else
        out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    }
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // Writes one piece of body, honouring a MidBody drop; false once the connection is to close.
  template <class Stream>
  static asio::awaitable<bool> send_piece(Stream& s, const Reply& reply, std::string_view piece,
                                          std::size_t& sent) {
    if (reply.drop == Drop::MidBody) {
      // `drop_after` counts body bytes, without chunk framing. With 10 and two pieces of 6, the
      // first passes whole and the second is cut to 4. A piece that ends exactly at the limit also
      // ends the connection.
      std::size_t allowed = reply.drop_after > sent ? reply.drop_after - sent : 0;
      if (piece.size() >= allowed) {
        piece = piece.substr(0, allowed);
        // `chunked` counts only together with `pieces`, the same rule as in head_of(); a plain
        // body must not be framed, since its head announces a length.
        if (reply.chunked && !reply.pieces.empty() && !piece.empty()) {
          std::string framed = to_hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n";
          co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
        } else if (!piece.empty()) {
          co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()),
                                     asio::use_awaitable);
        }
        co_return false;
      }
    }
    sent += piece.size();
    if (reply.chunked && !reply.pieces.empty()) {
      if (piece.empty()) co_return true;  // an empty chunk would end the body
      std::string framed = to_hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n";
      co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
    } else {
      co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
    }
    co_return true;
  }

  // Chunk sizes are written in hexadecimal without a prefix: 26 becomes "1a".
  static std::string to_hex(std::size_t n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
    return std::string(buf, end);
  }

  // Sends the reply; false when the connection must close afterwards.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& s, const RecordedRequest& request, const Reply& reply) {
    // The delay and the gate for piece 0 come before everything else, so they hold back the head
    // too, and also a drop or a raw reply.
    co_await pause(reply.delay);
    co_await held(reply, 0);
    if (reply.drop == Drop::BeforeResponse) co_return false;
    if (reply.raw) {
      co_await asio::async_write(s, asio::buffer(*reply.raw), asio::use_awaitable);
      co_return false;
    }
    auto conn = request.header("Connection");
    bool closing = reply.close || (conn && iequals(*conn, "close"));
    std::size_t body_size = reply.body.size();
    if (!reply.pieces.empty()) {
      // The pieces replace the body, so the length is their sum.
      body_size = 0;
      for (const auto& p : reply.pieces) body_size += p.size();
    }
    std::string head = head_of(reply, body_size, closing);
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    if (reply.drop == Drop::AfterHeaders) co_return false;
    // A HEAD reply carries the same headers as a full one, including the length, but no body, and
    // the connection can be used again.
    if (request.method == "HEAD") co_return !closing;

    // Runs across all pieces, so that the drop limit applies to the body as a whole.
    std::size_t sent = 0;
    if (reply.pieces.empty()) {
      if (!co_await send_piece(s, reply, reply.body, sent)) co_return false;
    } else {
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        // The delay lies between pieces: three pieces with 100 ms take 200 ms. The gate for piece
        // 0 was already passed before the head.
        if (i > 0) {
          co_await pause(reply.piece_delay);
          co_await held(reply, i);
        }
        if (!co_await send_piece(s, reply, reply.pieces[i], sent)) co_return false;
      }
      // Reached when the body was shorter than `drop_after`. Leaving out the final chunk keeps the
      // body visibly unfinished for the client.
      if (reply.drop == Drop::MidBody) co_return false;
      if (reply.chunked) {
        static const std::string kLast = "0\r\n\r\n";
        // The zero-size chunk ends the body; without it the client would keep waiting for more.
        co_await asio::async_write(s, asio::buffer(kLast), asio::use_awaitable);
      }
    }
    if (reply.drop == Drop::MidBody) co_return false;
    co_return !closing;
  }

  // The socket is taken by value so that the coroutine owns it for the life of the connection;
  // serve_stream() just borrows it.
  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await serve_stream(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // After a failed handshake, for instance when the client does not accept the certificate,
    // nothing is served or recorded.
    if (!ec) co_await serve_stream(stream);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& socket) {
    // Lives outside the loop because it may already hold the start of the next request.
    std::string buf;
    bool bad = false;
    try {
      for (;;) {
        RecordedRequest request;
        if (!co_await read_request(socket, buf, request)) break;
        {
          std::lock_guard lock(mutex);
          // Recorded before the handler runs, so the handler finds its own request in requests(),
          // and wait_for_requests() can return before the reply is sent.
          recorded.push_back(request);
        }
        arrived.notify_all();
        Reply reply;
        if (Handler h = find_handler(request)) {
          try {
            reply = h(request);
          } catch (const std::exception& e) {
            // An exception from a handler becomes a 500 with its text, and the connection goes on.
            reply = Reply::text(500, e.what());
          }
        } else {
          reply = Reply::text(404, "not found");
        }
        if (!co_await respond(socket, request, reply)) break;
      }
    } catch (const BadRequest&) {
      // co_await is not allowed inside a catch block, so the 400 is sent after it.
      bad = true;
    } catch (const std::exception&) {
      // The peer went away: this connection ends, the server keeps serving.
    }
    if (bad) {
      static const std::string kBad =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(kBad),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ignored;
    // lowest_layer() is the TCP socket for both plain and TLS streams, so one code path closes
    // either kind.
    socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    socket.lowest_layer().close(ignored);
  }
};

HttpServer::HttpServer() : state_(std::make_shared<State>()) {}

// State::tls decides between the two schemes: serve() and base_url() test it. The authority is
// kept along with it to supply ca_file().
HttpServer::HttpServer(Scheme scheme) : HttpServer() {
  if (scheme == Scheme::Https) {
    state_->authority = std::make_shared<TestAuthority>();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(state_->authority->cert_file().string());
    ctx->use_private_key_file(state_->authority->key_file().string(), asio::ssl::context::pem);
    state_->tls = std::move(ctx);
  }
}

// Clients of an https server must trust this file; for plain http the path is empty.
std::filesystem::path HttpServer::ca_file() const {
  return state_->authority ? state_->authority->ca_file() : std::filesystem::path();
}

HttpServer::~HttpServer() {
  stop();
}

// Does nothing when already running. The port is listening before the thread exists, so a client
// may connect as soon as this returns.
void HttpServer::start() {
  if (state_->running) return;
  state_->port = detail::listen_on_loopback(state_->acceptor.emplace(state_->io));
  // Must come before run(), which returns at once when the context has no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->running = true;
  // The thread holds its own reference, so the State outlives it.
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

// Must not be called from a handler, since the server's thread would then join itself.
void HttpServer::stop() {
  if (!state_->running) return;
  state_->running = false;
  state_->io.stop();
  state_->thread.join();
  // Connections end when their coroutines are destroyed with the context.
  state_->acceptor.reset();
  // A stopped context still holds suspended coroutines, so the next start() gets a new State.
  // Routes, records and the TLS identity carry over; the port is 0 until then.
  auto fresh = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    fresh->recorded = state_->recorded;
    fresh->accepted = state_->accepted;
    fresh->routes = state_->routes;
    fresh->fallback = state_->fallback;
    fresh->authority = state_->authority;
    fresh->tls = state_->tls;
  }
  state_ = std::move(fresh);
}

// 0 before start() and after stop(), so URLs should be built while the server runs.
std::uint16_t HttpServer::port() const {
  return state_->port;
}

std::string HttpServer::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::string HttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// Replaces an earlier handler for the same method and path, and may be called while the server
// runs; "*" as the method matches any that has no exact entry.
void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void HttpServer::otherwise(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

// Returns a copy, so the caller can go through it while new requests are being recorded.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

// True as soon as `count` requests are recorded, including those from before the call or an
// earlier run, unless clear_requests() removed them. False when the timeout passes first.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

// Leaves the count of accepted connections as it is.
void HttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

// Fewer connections than requests shows that a client reused them.
std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace zc_test
