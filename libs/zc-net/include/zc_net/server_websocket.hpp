#pragma once
// ServerWebSocket: the server's end of an upgraded connection (zc_net::server::serve hands it to
// the answer's upgrade step). One read and one write may be in progress at the same time when
// both run on the same strand; otherwise one task uses it at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_net/websocket.hpp"

namespace zc_net::server {

class ServerWebSocket {
 public:
  struct Impl;
  explicit ServerWebSocket(std::unique_ptr<Impl> impl);
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;
  ~ServerWebSocket();

  // The next data frame (pings are answered and skipped); none once the peer closed. Throws
  // zc_core::Error "WebSocket read failed: {reason}".
  boost::asio::awaitable<std::optional<WsMessage>> read();
  // Send one frame. Throw zc_core::Error "WebSocket send failed: {reason}".
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  // Sends a close frame with `code` and `reason` and waits for the peer's; never throws.
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);
  // Closes the socket at once; pending operations end with an error. Never throws.
  void abort() noexcept;
  // The longest message read() takes from now on (16 MiB at the start); a longer one makes read()
  // throw.
  void set_read_limit(std::size_t bytes);

  enum class Control { ping, pong, close };
  // Called, on the reading task, for every control frame that read() meets before it goes on
  // (pings are still answered). Channels that treat a ping as the peer's own message use it.
  void on_control(std::function<void(Control)> callback);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc_net::server
