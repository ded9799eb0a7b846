#pragma once
// A counting semaphore for tasks: acquire() suspends until a permit is free and hands back a
// permit that returns itself when destroyed. Safe to share between threads; permits may be
// released on any thread.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace zc_runtime {

namespace detail {
struct SemaphoreCore;
}

// One permit held; returned to its semaphore when destroyed. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Keeps the permit out of the semaphore for good (its count shrinks by one).
  void forget() { core_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit, suspending while none is free. Waiters are woken in arrival order, though a
  // try_acquire may take a freed permit first. Cancellable: a cancelled acquire holds nothing.
  boost::asio::awaitable<SemaphorePermit> acquire();
  // A permit if one is free right now.
  std::optional<SemaphorePermit> try_acquire();
  // Adds `n` permits (for example when a concurrency limit is raised).
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Diagnostic: acquires parked on the semaphore.
  std::size_t parked_waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace zc_runtime
