#pragma once
// Doorbell: how a real-time producer wakes one waiting consumer. ring() never blocks, locks or
// allocates, and makes a system call only while the consumer waits; wait() sleeps until a ring
// after the count the consumer last saw, or until its limit.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zc_capture_macos {

class Doorbell {
 public:
  // Producer.
  void ring() noexcept;
  // Consumer: the count of rings so far, to pass to wait() after looking for work.
  std::uint32_t rung() const noexcept { return rings_.load(std::memory_order_seq_cst); }
  // Consumer: returns once the count differs from `seen` or `limit` has passed (or spuriously).
  void wait(std::uint32_t seen, std::chrono::microseconds limit) noexcept;

 private:
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace zc_capture_macos
