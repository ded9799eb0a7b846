#pragma once
// A time limit on one task's waits for a peer: when it passes, an action runs (closing the socket,
// which ends the pending read), so the wait needs no race of two operations. Armed anew for each
// wait. One task's: made, armed and disarmed on that task's executor (its strand), where the
// action also runs. Header only, for the small targets without the runtime's tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "zc_runtime/timer.hpp"

namespace zc_runtime {

class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {}
  // Disarms: an expiry already queued finds nothing to do.
  ~Deadline() {
    disarm();
    state_->on_expiry = nullptr;
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Runs `on_expiry` once `after` has passed, unless disarm() or another arm() comes first.
  void arm(Clock::duration after, std::function<void()> on_expiry) {
    State& s = *state_;
    const std::uint64_t generation = ++s.generation;
    s.on_expiry = std::move(on_expiry);
    s.timer.expires_after(after);
    // The handler holds the state: it may run after this Deadline is gone.
    s.timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec || state->generation != generation || !state->on_expiry) return;
      state->expired = true;
      const auto action = std::exchange(state->on_expiry, nullptr);
      action();
    });
  }

  void disarm() {
    ++state_->generation;
    state_->timer.cancel();
  }

  // Whether a limit has passed (and its action run) since this Deadline was made.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zc_runtime
