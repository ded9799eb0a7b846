#pragma once
// The HTTP/1.1 server side: a request as a plain value with its body read on demand, an answer
// with a fixed body, a streamed body or a WebSocket upgrade, and the accept loop that serves each
// connection in a task of its own. Nothing here knows routes or checks; callers bring a handler.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zc_core/error.hpp"
#include "zc_net/http_types.hpp"
#include "zc_net/server_websocket.hpp"

namespace zc_net::server {

// A request body longer than the limit its reader allowed.
class BodyTooLarge : public zc_core::Error {
 public:
  BodyTooLarge() : zc_core::Error("length limit exceeded") {}
};

// One request as it arrived. The handler that receives it owns it until its answer is written;
// not safe to share between threads.
struct Request {
  std::string method;
  std::string target;  // as sent: the path, then "?" and the query when there is one
  int version = 11;    // 10 or 11
  Headers headers;

  // The target up to the first "?".
  std::string_view path() const;
  // The raw text after the first "?" (not decoded); empty when there is none.
  std::string_view query() const;
  // The first value of a header, or nullptr.
  const std::string* header(std::string_view name) const;

  // Reads the whole body, at most `limit` bytes. Throws BodyTooLarge for a longer body (a
  // declared length over the limit is refused before anything is read), zc_core::Error when the
  // connection fails. Once read, later calls return the same bytes.
  boost::asio::awaitable<std::string> body(std::size_t limit);

  // Set by the server: reads the body from the connection.
  std::function<boost::asio::awaitable<std::string>(std::size_t)> read_body;

 private:
  std::optional<std::string> body_;
};

// Where a streamed answer writes its body; each write leaves at once as one chunk.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Throws zc_core::Error when the peer is gone; the stream should then end.
  virtual boost::asio::awaitable<void> write(std::string_view bytes) = 0;
};

// An answer. Exactly one of three forms:
// - a fixed `body` (Content-Length is added);
// - `stream` set: the status and headers go out, then whatever `stream` writes, chunked; the
//   answer ends when `stream` returns (or throws, which closes the connection);
// - `upgrade` set: the request is a WebSocket handshake; the 101 answer carries `headers` (for
//   example the chosen Sec-WebSocket-Protocol) and `upgrade` then owns the connection.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::function<boost::asio::awaitable<void>(BodySink&)> stream;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerWebSocket>)> upgrade;

  // A fixed answer with a Content-Type.
  static Response text(int status, std::string content_type, std::string body);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Whether the request asks for a WebSocket upgrade (GET, "Upgrade: websocket", "Connection"
// naming "upgrade", HTTP/1.1).
bool is_websocket_upgrade(const Request& request);

// The reason phrase of a status ("OK", "Not Found"); "Unknown" for codes it does not know.
std::string_view reason_phrase(int status);

// What a server allows a peer that holds a connection without finishing its request: any local
// process may connect, and each open connection costs a descriptor.
// The request line and headers must have arrived this long after the connection began to wait
// for them (at its start, or after the previous answer).
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A body being read must bring a byte at least this often.
inline constexpr std::chrono::seconds kBodyIdleTimeout{30};
// Connections served at once by one listener.
inline constexpr std::size_t kMaxConnections = 256;

struct ServerOptions {
  // Bytes of a request line with its headers; a longer head closes the connection with 431.
  std::size_t header_limit = 16 * 1024;
  // A body that no handler read is drained up to this many bytes so the connection can serve
  // the next request; a longer one closes the connection after the answer.
  std::size_t drain_limit = 1024 * 1024;
  // A head that takes longer closes the connection without an answer. Not counted: the
  // handler's own time, a streamed answer, a WebSocket after its upgrade.
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  // A body (read by the handler or drained) that brings no byte for this long fails: the
  // connection closes and Request::body throws zc_core::Error.
  std::chrono::milliseconds body_idle_timeout = kBodyIdleTimeout;
  // While this many connections are open, nothing is accepted: further peers wait in the
  // listener's backlog, holding none of this process's descriptors.
  std::size_t max_connections = kMaxConnections;
};

// Accepts connections on `acceptor` (bound and listening) until cancelled, serving each in a new
// task (zc_runtime::spawn on the acceptor's executor): HTTP/1.1 with keep-alive, one request at a
// time, at most `options.max_connections` at once. A handler that throws gets the connection
// closed without an answer. An accept error that concerns one connection is skipped; a lack of
// descriptors pauses the loop for zc_runtime::kOutOfDescriptorsPause, any other error for
// zc_runtime::kAcceptFailurePause, and the loop goes on. Returns only by cancellation
// (operation_aborted) or when the acceptor is closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler,
                                   ServerOptions options = {});

}  // namespace zc_net::server
