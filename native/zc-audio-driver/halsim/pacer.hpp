#pragma once
// Paces the simulated IO threads. With the system clock a thread sleeps until its cycle is due;
// with the manual clock time moves only in advance(), which steps from one due cycle to the next
// and waits at each step until every IO thread has run what fell due. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace halsim::detail {

class Pacer {
 public:
  // One per IO thread, used by that thread only.
  struct Waiter {
    std::uint64_t due = 0;
    bool waiting = false;
  };

  explicit Pacer(bool manual) : manual_(manual) {}

  bool manual() const { return manual_; }
  std::uint64_t now() const;
  // The driver's test clock in manual mode.
  static std::uint64_t manual_now(void* pacer);

  void attach(Waiter* w);
  void detach(Waiter* w);
  // Blocks until the clock reaches `due`; false as soon as `stop` is set and wake() called.
  bool wait_until(Waiter* w, std::uint64_t due, const std::atomic<bool>& stop);
  void wake();
  void advance(std::uint64_t ticks);

 private:
  const bool manual_;
  std::atomic<std::uint64_t> now_{1'000'000'000};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Waiter*> waiters_;
};

}  // namespace halsim::detail
