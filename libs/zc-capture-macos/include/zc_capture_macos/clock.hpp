#pragma once
// Time as capture supervisors see it: a Clock gives the current instant and parks a thread for a
// while or until its Parker is unparked. SteadyClock is the real one; ManualClock is virtual
// time for tests, moved on only by advance(). Clocks and Parkers are safe to share between threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace zc_capture_macos {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The wake-up token of one parking thread. unpark() before the park makes the next park return
// at once.
class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void unpark();

 private:
  friend class SteadyClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> token_{false};
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Blocks until `d` has passed on this clock or the parker is unparked; consumes the token.
  virtual void park(Parker& parker, Duration d) = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void park(Parker& parker, Duration d) override;
};

// The process-wide steady clock.
std::shared_ptr<Clock> steady_clock();

// Virtual time: starts at an arbitrary instant and moves only by advance().
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  void park(Parker& parker, Duration d) override;

  void advance(Duration d);
  // Waits (in real time, at most `limit`) until exactly `threads` threads are parked on this
  // clock, none of them due or unparked. Returns false on time-out.
  bool settle(std::size_t threads = 1,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // advance() then settle().
  bool step(Duration d, std::size_t threads = 1);

 private:
  std::atomic<Instant::rep> now_;
  mutable std::mutex mu_;
  std::map<Parker*, Instant> parked_;
};

}  // namespace zc_capture_macos
