/*
 * Counts permits under the core's mutex and parks coroutines while none is free. A permit shares
 * ownership of the core, so it can still be returned after the Semaphore is gone. A wake-up
 * carries no permit: release() raises the count and wakes waiters, which then compete for it in
 * try_acquire().
 */
#include "zc_runtime/semaphore.hpp"

#include "zc_runtime/detail/wait_list.hpp"

namespace zc_runtime {

namespace detail {
struct SemaphoreCore : SyncCore {
  explicit SemaphoreCore(std::size_t n) : permits(n) {}
  std::size_t permits;
  WaitList waiting;

  void release(std::size_t n) {
    WakeBatch batch;
    std::lock_guard lock(mu);
    permits += n;
    // Wakes at most one waiter per permit: release(2) with three parked wakes two.
    for (std::size_t i = 0; i < n && !waiting.empty(); ++i) waiting.notify_one(batch);
  }
};
}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (core_) core_->release(1);
    core_ = std::move(other.core_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (core_) core_->release(1);
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  auto c = core_;
  // A newcomer may take the permit before the woken task runs, so that task tries again and may
  // park again.
  for (;;) {
    if (auto p = try_acquire()) co_return std::move(*p);
    // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
    // expression twice.
    auto blocked = [p = c.get()] { return p->permits == 0; };
    // The count is checked again before parking, so a permit released since the failed attempt is
    // not missed.
    co_await c->waiting.wait(c, blocked);
  }
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(core_->mu);
  if (core_->permits == 0) return std::nullopt;
  --core_->permits;
  return SemaphorePermit(core_);
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->permits;
}

std::size_t Semaphore::parked_waiters() const {
  std::lock_guard lock(core_->mu);
  return core_->waiting.size();
}

}  // namespace zc_runtime
