/*
 * Lets a thread sleep for a time that another thread can cut short, on real time or on a virtual
 * time moved by advance(). The wake-up is a token kept in the Parker: unpark() sets it and park()
 * clears it on the way out, so one sent before the sleep begins is not lost. On virtual time,
 * settle() tells the driving thread when the sleepers have come to rest.
 */
#include "zc_capture_macos/clock.hpp"

#include <thread>

namespace zc_capture_macos {

void Parker::unpark() {
  std::lock_guard lock(mu_);
  token_ = true;
  cv_.notify_all();
}

void SteadyClock::park(Parker& parker, Duration d) {
  std::unique_lock lock(parker.mu_);
  parker.cv_.wait_for(lock, d, [&] { return parker.token_.load(); });
  parker.token_ = false;
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock() : now_(Instant(std::chrono::hours(1000)).time_since_epoch().count()) {}

Instant ManualClock::now() const { return Instant(Duration(now_.load())); }

void ManualClock::park(Parker& parker, Duration d) {
  const Instant deadline = now() + d;
  {
    std::lock_guard lock(mu_);
    parked_[&parker] = deadline;
  }
  std::unique_lock lock(parker.mu_);
  // Virtual time has no waker of its own: look at it every millisecond of real time.
  while (!parker.token_ && now() < deadline) {
    parker.cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  {
    // Leave the parked set before the token goes, so settle() never sees a woken thread as
    // parked.
    std::lock_guard clock_lock(mu_);
    parked_.erase(&parker);
  }
  parker.token_ = false;
}

void ManualClock::advance(Duration d) { now_ += d.count(); }

bool ManualClock::settle(std::size_t threads, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard lock(mu_);
      bool idle = parked_.size() == threads;
      for (const auto& [parker, deadline] : parked_) {
        // A thread with its token set or its deadline reached is still in the parked set but about
        // to leave it, so the count alone would call it at rest.
        if (parker->token_ || deadline <= now()) idle = false;
      }
      if (idle) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool ManualClock::step(Duration d, std::size_t threads) {
  advance(d);
  return settle(threads);
}

}  // namespace zc_capture_macos
