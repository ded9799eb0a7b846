#pragma once
// WsServer: a scriptable WebSocket peer on 127.0.0.1 for tests of service clients. It serves
// wss:// with a certificate for "localhost" signed by a test authority that `openssl` makes in a
// temporary folder when the server is built (nothing is committed), or plain ws://. It records
// the upgrade requests and every text frame it receives, answers frames through a scripted
// responder, can refuse upgrades with an HTTP status, and lets the test push frames or close.
// Thread-safe: script and inspect it from the test thread while it serves on its own thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_test/http_server.hpp"

namespace zc_test {

class WsServer {
 public:
  // Texts to send back for one received text frame.
  using Responder = std::function<std::vector<std::string>(const std::string& received)>;

  explicit WsServer(bool tls = true);
  ~WsServer();  // stops
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // The PEM file of the test authority that signed the server's certificate (tls only).
  std::filesystem::path ca_file() const;
  // "wss://localhost:{port}" or "ws://127.0.0.1:{port}", followed by `path`.
  std::string url(const std::string& path = "") const;

  void set_responder(Responder responder);
  // Answers every further upgrade request with this HTTP status (none: accept).
  void refuse_upgrades(std::optional<int> status);

  // Sends a text frame on the newest connection; false when there is none.
  bool send(const std::string& text);
  // Closes the newest connection with a close frame; asked before any connection was accepted,
  // closes the next one as soon as it is.
  void close_connection();

  std::vector<RecordedRequest> upgrades() const;
  std::vector<std::string> received() const;
  // Waits until `done(received())` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zc_test
