/*
 * Runs a loopback TCP server that accepts connections, reads whatever arrives and never answers,
 * so that a client's timeouts can be tested. One background thread runs the io_context; the accept
 * loop spawns a reading coroutine for each connection. These coroutines raise two counters under a
 * mutex, and test threads read them or wait on the condition variable for them to reach a number.
 */
#include "zc_test/silent_peer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_listener.hpp"

namespace zc_test {
namespace asio = boost::asio;
using asio::ip::tcp;

struct SilentPeer::State {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  bool running = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t used = 0;
  std::size_t closed = 0;

  // The member pointer picks the counter, so one function serves both. The lock is released before
  // the notify so that a woken waiter need not block on it again.
  void count(std::size_t State::*which) {
    {
      std::lock_guard lock(mutex);
      ++(this->*which);
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
      asio::co_spawn(io, swallow(std::move(socket)), asio::detached);
    }
  }

  // A connection counts as used at its first bytes, however many reads follow, and as closed at
  // end of stream or error. One that closes without sending raises only the closed count.
  asio::awaitable<void> swallow(tcp::socket socket) {
    char buf[16384];
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      co_await socket.async_read_some(asio::buffer(buf),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (first) count(&State::used);
      first = false;
    }
    count(&State::closed);
  }

  bool wait(std::size_t State::*which, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping too, so a count reached earlier returns true at
    // once.
    return changed.wait_for(lock, timeout, [&] { return this->*which >= n; });
  }
};

SilentPeer::SilentPeer() : state_(std::make_shared<State>()) {}

SilentPeer::~SilentPeer() {
  stop();
}

void SilentPeer::start() {
  if (state_->running) return;
  state_->port = detail::listen_on_loopback(state_->acceptor.emplace(state_->io));
  // Queued before the thread starts: the pending accept is the work that keeps run() from
  // returning immediately.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->running = true;
  // The thread holds its own reference to the state, which therefore lives at least as long as
  // run() does.
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

void SilentPeer::stop() {
  if (!state_->running) return;
  state_->running = false;
  state_->io.stop();
  state_->thread.join();
}

std::string SilentPeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::size_t SilentPeer::connections_used() const {
  std::lock_guard lock(state_->mutex);
  return state_->used;
}

std::size_t SilentPeer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool SilentPeer::wait_for_used(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(&State::used, count, timeout);
}

bool SilentPeer::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(&State::closed, count, timeout);
}

}  // namespace zc_test
