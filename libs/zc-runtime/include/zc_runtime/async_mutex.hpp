#pragma once
// A mutex for tasks: lock() suspends the coroutine (not the thread) until the mutex is free, so
// it may be held across co_await. Safe to share between threads.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "zc_runtime/semaphore.hpp"

namespace zc_runtime {

class AsyncMutex {
 public:
  // Proof of ownership; unlocks when destroyed. Move-only.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

   private:
    friend class AsyncMutex;
    explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
    SemaphorePermit permit_;
  };

  AsyncMutex() : sem_(1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex is ours. Cancellable: a cancelled lock owns nothing.
  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await sem_.acquire()); }
  std::optional<Guard> try_lock() {
    if (auto p = sem_.try_acquire()) return Guard(std::move(*p));
    return std::nullopt;
  }
  bool is_locked() const { return sem_.available() == 0; }
  // Diagnostic: lock() calls parked on the mutex.
  std::size_t parked_waiters() const { return sem_.parked_waiters(); }

 private:
  Semaphore sem_;
};

}  // namespace zc_runtime
