// The hub channels' socket reader.
#include "socket_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zc_runtime/errors.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

using zc_net::server::ServerWebSocket;

boost::asio::awaitable<void> read_into(std::shared_ptr<ServerWebSocket> socket,
                                       zc_runtime::QueueSender<SocketItem> queue) {
  for (;;) {
    SocketItem item;
    try {
      auto message = co_await socket->read();
      if (message) {
        item.kind = message->text ? SocketItem::Kind::text : SocketItem::Kind::binary;
        item.data = std::move(message->data);
      }
    } catch (const zc_core::Error&) {
      item.kind = SocketItem::Kind::end;
    }
    const bool last = item.kind == SocketItem::Kind::end;
    try {
      co_await queue.send(std::move(item));
    } catch (...) {
      break;  // the channel is gone
    }
    if (last) break;
  }
  socket->on_control({});
}

}  // namespace

zc_runtime::QueueReceiver<SocketItem> start_reader(std::shared_ptr<ServerWebSocket> socket,
                                                   boost::asio::any_io_executor ex,
                                                   bool ping_ends) {
  auto [sender, receiver] = zc_runtime::bounded_queue<SocketItem>(2);
  // A plain pointer: the callback lives inside the socket, and read_into clears it at its end.
  ServerWebSocket* raw = socket.get();
  socket->on_control([sender, raw, ping_ends](ServerWebSocket::Control control) mutable {
    if (control == ServerWebSocket::Control::close) return;
    if (ping_ends && control == ServerWebSocket::Control::ping) raw->abort();
    SocketItem item;
    item.kind = control == ServerWebSocket::Control::ping ? SocketItem::Kind::ping
                                                          : SocketItem::Kind::pong;
    (void)sender.try_send(std::move(item));
  });
  boost::asio::co_spawn(ex, read_into(std::move(socket), std::move(sender)),
                        boost::asio::detached);
  return std::move(receiver);
}

}  // namespace zc_local_api
