#include "zc_capture_macos/doorbell.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zc_capture_macos {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* word(std::atomic<std::uint32_t>& a) {
  return reinterpret_cast<std::uint32_t*>(&a);
}

}  // namespace

// Both sides store, then load what the other stored, in one total order: either the producer sees
// the consumer waiting and wakes it, or the consumer sees the new count and does not sleep (the
// kernel compares the count again as it puts the consumer to sleep).
void Doorbell::ring() noexcept {
  rings_.fetch_add(1, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst)) {
    ::syscall(SYS_futex, word(rings_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Doorbell::wait(std::uint32_t seen, std::chrono::microseconds limit) noexcept {
  waiting_.store(true, std::memory_order_seq_cst);
  if (rings_.load(std::memory_order_seq_cst) == seen) {
    const auto us = limit.count() > 0 ? limit.count() : 0;
    timespec relative{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    ::syscall(SYS_futex, word(rings_), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  }
  waiting_.store(false, std::memory_order_seq_cst);
}

}  // namespace zc_capture_macos
