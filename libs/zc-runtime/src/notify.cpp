#include "zc_runtime/notify.hpp"

#include "zc_runtime/detail/wait_list.hpp"

namespace zc_runtime {

namespace detail {
// A lone wake-up is handed to its waiter (not re-checked), so a waiter that is cancelled before
// it resumes returns it: to the next waiter, or into the store.
struct NotifyCore : SyncCore {
  NotifyCore() {
    waiting.set_returned_wake([this](WakeBatch& batch) { give_one(batch); });
  }
  void give_one(WakeBatch& batch) {
    if (waiting.empty()) {
      stored = true;
    } else {
      waiting.notify_one(batch);
    }
  }
  bool stored = false;
  WaitList waiting;
};
}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

boost::asio::awaitable<void> Notify::notified() {
  auto c = core_;
  // The predicate runs under the lock at parking time: a stored wake-up is consumed there.
  // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
  // expression twice.
  auto take_stored = [p = c.get()] {
    if (!p->stored) return true;
    p->stored = false;
    return false;
  };
  co_await c->waiting.wait(c, take_stored);
}

void Notify::notify_one() {
  detail::WakeBatch batch;
  std::lock_guard lock(core_->mu);
  core_->give_one(batch);
}

void Notify::notify_waiters() {
  detail::WakeBatch batch;
  std::lock_guard lock(core_->mu);
  core_->waiting.notify_all(batch);
}

std::size_t Notify::parked_waiters() const {
  std::lock_guard lock(core_->mu);
  return core_->waiting.size();
}

}  // namespace zc_runtime
