#pragma once
// The reading half of the hub's WebSocket channels: one sub-task reads the socket and hands each
// item to the channel's loop through a small queue, so the loop can wait for the socket beside
// its other sources (timers, the outbound queue) without ever cancelling a socket read. The
// queue being small keeps the reader at most a message or two ahead: a loop that stops taking
// items stops the reading, and the peer is held back by the connection itself.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_net/server_websocket.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_local_api {

struct SocketItem {
  enum class Kind { text, binary, ping, pong, end };
  Kind kind = Kind::end;
  std::string data;
};

// Starts the reader on the calling task's executor; it ends after the socket's end or failure
// (an `end` item, the last one) or when the receiver is closed. Control frames come as `ping` and
// `pong` items when the queue has room for them; with `ping_ends` a ping also drops the
// connection at once, so the channel's end cannot hang on a full queue.
zc_runtime::QueueReceiver<SocketItem> start_reader(
    std::shared_ptr<zc_net::server::ServerWebSocket> socket, boost::asio::any_io_executor ex,
    bool ping_ends);

}  // namespace zc_local_api
