#pragma once
// SilentPeer: a loopback peer on 127.0.0.1 that reads whatever its clients send and never
// answers, noting when a client closes its connection. For tests that abandon a request in
// flight and must show that the connection really went. Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zc_test {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();  // stops
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Binds a free port and starts listening on its own thread. Throws if it cannot bind.
  void start();
  // Closes every connection and joins the thread. Idempotent.
  void stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Connections on which the client sent at least one byte.
  std::size_t connections_used() const;
  // Connections the client closed (end of stream or reset).
  std::size_t connections_closed() const;
  // Waits until the counts reach `count`; false on time-out.
  bool wait_for_used(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zc_test
