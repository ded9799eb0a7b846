#pragma once
// WebSocket: a client connection to a ws:// or wss:// peer, for services that talk in JSON text
// frames. Secure connections verify the peer's certificate chain (the system's trust store, or a
// given CA file) and its host name, and send the host name (SNI). One task uses a connection at
// a time: all its operations must run on the same strand; not safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/error.hpp"

namespace zc_net {

struct WsConnectOptions {
  // Extra request headers of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Certificate authorities to trust instead of the system's (PEM file).
  std::optional<std::filesystem::path> ca_file;
  // Whether a plain ws:// address is accepted; it must then name a loopback host.
  bool allow_plain_loopback = false;
};

// The peer answered the upgrade request with an HTTP status instead of switching protocols.
class WsUpgradeRefused : public zc_core::Error {
 public:
  explicit WsUpgradeRefused(int status);
  int status() const { return status_; }

 private:
  int status_;
};

struct WsMessage {
  std::string data;
  bool text = true;
};

class WebSocket {
 public:
  // Resolves, connects, runs TLS (wss) and the upgrade. Throws zc_core::Error "Invalid WebSocket
  // address" for a malformed or refused address, WsUpgradeRefused for an HTTP answer, and
  // zc_core::Error "WebSocket connection failed: {reason}" for anything else. Cancellable.
  static boost::asio::awaitable<std::shared_ptr<WebSocket>> connect(std::string_view url,
                                                                    WsConnectOptions options);
  // Throws what connect throws for an address it would refuse, without connecting.
  static void check_address(std::string_view url, const WsConnectOptions& options);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Sends one text frame. Throws zc_core::Error "WebSocket send failed: {reason}".
  boost::asio::awaitable<void> send_text(std::string text);
  // The next data frame (pings and pongs are answered and skipped); none once the peer closed
  // the connection. Throws zc_core::Error "WebSocket read failed: {reason}".
  boost::asio::awaitable<std::optional<WsMessage>> read();
  // Closes the socket at once; pending operations end with an error. Never throws.
  void abort() noexcept;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc_net
