/*
 * Moves waiters through parked, woken and done under the owning core's mutex, and collects the
 * woken ones in a WakeBatch whose post() completes them. A wake-up given to a single waiter must
 * not be lost, so settle() passes it on when that waiter was cancelled before resuming.
 */
#include "zc_runtime/detail/wait_list.hpp"

namespace zc_runtime::detail {

void WakeBatch::post() {
  auto woken = std::move(woken_);
  woken_.clear();
  for (auto& w : woken) w->post_completion();
}

void WaitList::wake(const std::shared_ptr<Waiter>& w, bool alone, WakeBatch& batch) {
  parked_.erase(w->pos_);
  w->state_ = Waiter::State::woken;
  w->woken_alone_ = alone;
  batch.add(w);
}

void WaitList::notify_one(WakeBatch& batch) {
  if (parked_.empty()) return;
  // Copied because wake() erases the list entry before its last use of the waiter.
  auto w = parked_.front();
  wake(w, true, batch);
}

void WaitList::notify_all(WakeBatch& batch) {
  while (!parked_.empty()) {
    auto w = parked_.front();
    wake(w, false, batch);
  }
}

void WaitList::give_back(WakeBatch& batch) {
  if (returned_wake_) {
    returned_wake_(batch);
  } else {
    notify_one(batch);
  }
}

void Waiter::cancel() {
  auto core = core_.lock();
  if (!core) return;
  WakeBatch batch;
  std::lock_guard lock(core->mu);
  switch (state_) {
    case State::idle:
    case State::woken:
      cancel_requested_ = true;
      break;
    case State::parked:
      cancel_requested_ = true;
      // Marked as not woken alone: no notification was spent on this waiter, so settle() has none
      // to give back.
      list_->wake(shared_from_this(), false, batch);
      break;
    case State::done:
      break;
  }
}

boost::system::error_code Waiter::settle() {
  auto core = core_.lock();
  if (!core) return {};
  WakeBatch batch;
  std::lock_guard lock(core->mu);
  state_ = State::done;
  if (!cancel_requested_) return {};
  if (woken_alone_) list_->give_back(batch);
  return boost::asio::error::operation_aborted;
}

}  // namespace zc_runtime::detail
