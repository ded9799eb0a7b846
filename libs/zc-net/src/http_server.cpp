// The HTTP/1.1 server over Beast's parser: heads are parsed by Beast, answers are written as
// plain bytes so that header order and spelling stay exactly as the handler set them.
#include "zc_net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "server_websocket_impl.hpp"
#include "zc_runtime/accept_pause.hpp"
#include "zc_runtime/cloexec_socket.hpp"
#include "zc_runtime/deadline.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool contains_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (header_name_equals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// One connection's state: the socket, its read buffer, the parser of the current request and
// the time limit of the current wait for the peer. Used on the connection task's strand only.
struct Connection {
  Connection(tcp::socket s, const asio::any_io_executor& strand, const ServerOptions& o)
      : socket(std::move(s)), deadline(strand), options(o) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> head;
  bool body_taken = false;  // the parser moved on into a body reader
  bool broken = false;      // the stream is at an unknown point: close after the answer
  // Closes the socket when the peer takes too long: the pending read then ends.
  zc_runtime::Deadline deadline;
  const ServerOptions& options;

  void arm(std::chrono::milliseconds limit) {
    deadline.arm(limit, [this] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
};

asio::awaitable<std::string> read_body(Connection& c, std::size_t limit) {
  if (c.body_taken) throw zc_core::Error("request body already read");
  if (c.head->is_done()) co_return std::string();
  if (const auto declared = c.head->content_length(); declared && *declared > limit) {
    c.broken = true;
    throw BodyTooLarge();
  }
  c.body_taken = true;
  // A client that waits for leave to send its body gets it now that a reader wants the body.
  if (const auto expect = c.head->get()[http::field::expect];
      c.head->get().version() == 11 && beast::iequals(expect, "100-continue")) {
    auto [wec, wn] = co_await asio::async_write(
        c.socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kAwait);
    (void)wn;
    if (wec) {
      c.broken = true;
      throw zc_core::Error("request body read failed: " + wec.message());
    }
  }
  http::request_parser<http::string_body> full(std::move(*c.head));
  full.body_limit(limit);
  // Piece by piece, so that each piece has the idle limit: a body must keep moving, however
  // long it takes in all.
  boost::system::error_code ec;
  while (!ec && !full.is_done()) {
    c.arm(c.options.body_idle_timeout);
    auto [read_ec, n] = co_await http::async_read_some(c.socket, c.buffer, full, kAwait);
    (void)n;
    c.deadline.disarm();
    ec = read_ec;
  }
  if (c.deadline.expired()) {
    c.broken = true;
    throw zc_core::Error("request body stalled");
  }
  if (ec == http::error::body_limit) {
    c.broken = true;
    throw BodyTooLarge();
  }
  if (ec) {
    c.broken = true;
    throw zc_core::Error("request body read failed: " + ec.message());
  }
  co_return std::move(full.get().body());
}

// Reads and drops a body no handler wanted, so the next request can follow on the connection.
asio::awaitable<void> drain_body(Connection& c, std::size_t limit) {
  if (c.body_taken || c.broken || c.head->is_done()) co_return;
  try {
    (void)co_await read_body(c, limit);
  } catch (const std::exception&) {
    c.broken = true;
  }
}

void append_head(std::string& out, int status, const Headers& headers) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

class ChunkSink final : public BodySink {
 public:
  ChunkSink(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}
  asio::awaitable<void> write(std::string_view bytes) override {
    if (bytes.empty()) co_return;
    if (!chunked_) {
      co_await send(std::array<asio::const_buffer, 1>{asio::buffer(bytes.data(), bytes.size())});
      co_return;
    }
    char size[20];
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    co_await send(std::array<asio::const_buffer, 3>{
        asio::buffer(size, static_cast<std::size_t>(len)), asio::buffer(bytes.data(), bytes.size()),
        asio::buffer("\r\n", 2)});
  }
  asio::awaitable<void> finish() {
    if (chunked_) co_await send(std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)});
  }

 private:
  template <class Buffers>
  asio::awaitable<void> send(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
    (void)n;
    if (ec) throw zc_core::Error("stream write failed: " + ec.message());
  }
  tcp::socket& socket_;
  bool chunked_;
};

asio::awaitable<bool> write_fixed(tcp::socket& socket, Response& response, bool keep_alive) {
  std::string head;
  head.reserve(256);
  append_head(head, response.status, response.headers);
  head += "Content-Length: ";
  head += std::to_string(response.body.size());
  head += "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kAwait);
  (void)n;
  co_return !ec;
}

// Streams the answer's body; true when the connection may carry another request.
asio::awaitable<bool> write_stream(tcp::socket& socket, Response& response, bool http11,
                                   bool keep_alive) {
  std::string head;
  append_head(head, response.status, response.headers);
  // An HTTP/1.0 peer knows no chunks: the body then ends with the connection.
  if (http11) head += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive || !http11) head += "Connection: close\r\n";
  head += "\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kAwait);
  (void)n;
  if (ec) co_return false;
  ChunkSink sink(socket, http11);
  try {
    co_await response.stream(sink);
    co_await sink.finish();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  } catch (const std::exception&) {
    co_return false;
  }
  co_return keep_alive&& http11;
}

asio::awaitable<void> run_upgrade(Connection& c, Response& response) {
  auto impl = std::make_unique<ServerWebSocket::Impl>(std::move(c.socket));
  impl->ws.set_option(websocket::stream_base::decorator(
      [headers = response.headers](websocket::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
  auto [ec] = co_await impl->ws.async_accept(c.head->get(), kAwait);
  if (ec) co_return;
  impl->ws.read_message_max(16 * 1024 * 1024);
  auto socket = std::make_shared<ServerWebSocket>(std::move(impl));
  co_await response.upgrade(std::move(socket));
}

// `slot` is this connection's place among the listener's max_connections; it is given back when
// the task ends.
asio::awaitable<void> serve_connection(tcp::socket socket, Handler handler, ServerOptions options,
                                       zc_runtime::SemaphorePermit slot) {
  (void)slot;
  const auto strand = co_await asio::this_coro::executor;
  Connection c(std::move(socket), strand, options);
  for (;;) {
    c.head.emplace();
    c.head->header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Body limits are the reader's (Request::body); the head alone must not judge the length.
    c.head->body_limit(boost::none);
    c.body_taken = false;
    c.arm(options.head_timeout);
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, *c.head, kAwait);
    (void)n;
    c.deadline.disarm();
    if (c.deadline.expired()) co_return;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == http::error::header_limit) {
      Response too_long{431, {}, {}, {}, {}};
      (void)co_await write_fixed(c.socket, too_long, false);
      co_return;
    }
    if (ec) co_return;

    const auto& message = c.head->get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? 10 : 11;
    for (const auto& field : message) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const bool wants_keep_alive = message.keep_alive();
    request.read_body = [&c](std::size_t limit) { return read_body(c, limit); };

    Response response;
    try {
      response = co_await handler(request);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      response = Response{500, {}, {}, {}, {}};
      c.broken = true;
    } catch (const std::exception&) {
      response = Response{500, {}, {}, {}, {}};
      c.broken = true;
    }

    if (response.upgrade) {
      if (is_websocket_upgrade(request)) {
        co_await run_upgrade(c, response);
        co_return;
      }
      response = Response::text(400, "text/plain; charset=utf-8",
                                "Connection header did not include 'upgrade'");
    }
    co_await drain_body(c, options.drain_limit);
    const bool keep_alive = wants_keep_alive && !c.broken;
    bool again = false;
    if (response.stream) {
      again = co_await write_stream(c.socket, response, request.version == 11, keep_alive);
    } else {
      again = co_await write_fixed(c.socket, response, keep_alive) && keep_alive;
    }
    if (!again) {
      boost::system::error_code ignored;
      c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      c.socket.close(ignored);
      co_return;
    }
  }
}

}  // namespace

std::string_view Request::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view Request::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (header_name_equals(field.first, name)) return &field.second;
  }
  return nullptr;
}

asio::awaitable<std::string> Request::body(std::size_t limit) {
  if (body_) co_return *body_;
  std::string bytes;
  if (read_body) bytes = co_await read_body(limit);
  body_ = std::move(bytes);
  co_return *body_;
}

Response Response::text(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

bool is_websocket_upgrade(const Request& request) {
  if (request.version != 11 || request.method != "GET") return false;
  const auto* upgrade = request.header("Upgrade");
  const auto* connection = request.header("Connection");
  return upgrade && connection && contains_token(*upgrade, "websocket") &&
         contains_token(*connection, "upgrade");
}

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return "Unknown";
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? std::string_view("Unknown") : std::string_view(text.data(), text.size());
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  auto executor = acceptor.get_executor();
  // Permits outlive the loop: each connection task holds the semaphore's state with its own.
  zc_runtime::Semaphore slots(options.max_connections);
  for (;;) {
    // A free slot first: while every slot is taken, peers wait in the backlog.
    auto slot = co_await slots.acquire();
    auto [ec, socket] = co_await zc_runtime::accept_cloexec(acceptor);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      const auto pause = zc_runtime::accept_pause(ec);
      if (pause.count() > 0) co_await zc_runtime::sleep(pause);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    zc_runtime::spawn(executor,
                      serve_connection(std::move(socket), handler, options, std::move(slot)));
  }
}

}  // namespace zc_net::server
