#pragma once
// The parking machinery under every primitive: a coroutine that cannot proceed parks on a
// WaitList; a change of state wakes it and it retries. Internal to zc_runtime.
//
// Rules that keep cancelled waits clean:
//  - A woken waiter is only told "try again"; it takes the message, permit or value itself when
//    it resumes on its own executor. A wait cancelled before that resumption completes with
//    operation_aborted and takes nothing, so nothing is lost when `||` drops its result.
//  - A waiter woken alone (notify_one) and cancelled before it resumed hands its wake-up on
//    (by default to the next parked waiter), so no wake-up is stolen.
//  - The primitive's mutex is never held while a handler runs or is posted.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zc_runtime::detail {

class WaitList;
class WakeBatch;

// Base of every primitive's shared state: the mutex that guards the state and its wait lists.
struct SyncCore {
  SyncCore() = default;
  SyncCore(const SyncCore&) = delete;
  SyncCore& operator=(const SyncCore&) = delete;
  virtual ~SyncCore() = default;
  std::mutex mu;
};

// One parked asynchronous wait. Its fields are guarded by the owning core's mutex.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum class State { idle, parked, woken, done };

  Waiter(std::weak_ptr<SyncCore> core, WaitList* list) : core_(std::move(core)), list_(list) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // From the cancellation slot: completes the wait with operation_aborted unless it already ran.
  void cancel();

 protected:
  // Runs on the handler's executor: settles the outcome and returns the error to complete with.
  boost::system::error_code settle();

 private:
  friend class WaitList;
  friend class WakeBatch;
  virtual void post_completion() = 0;

  std::weak_ptr<SyncCore> core_;
  WaitList* list_;
  State state_ = State::idle;
  bool cancel_requested_ = false;
  bool woken_alone_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// Waiters detached under the mutex, posted to their executors when the batch is destroyed.
// Declare it before the lock guard so that the posting happens after the unlock.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { post(); }
  void add(std::shared_ptr<Waiter> w) { woken_.push_back(std::move(w)); }
  void post();

 private:
  std::vector<std::shared_ptr<Waiter>> woken_;
};

// FIFO list of parked waiters of one primitive. notify_* and size() need the core's mutex held.
class WaitList {
 public:
  // Called (mutex held) when a waiter woken alone gives its wake-up back unused; the default
  // wakes the next parked waiter.
  using ReturnedWake = std::function<void(WakeBatch&)>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void set_returned_wake(ReturnedWake f) { returned_wake_ = std::move(f); }

  // Suspends the calling coroutine until a notify on this list (or at once when `blocked()`,
  // evaluated with the mutex held, is false). The caller re-checks its condition afterwards.
  // Throws boost::system::system_error(operation_aborted) when the wait is cancelled.
  template <typename Blocked>
  boost::asio::awaitable<void> wait(std::shared_ptr<SyncCore> core, Blocked blocked);

  void notify_one(WakeBatch& batch);
  void notify_all(WakeBatch& batch);
  std::size_t size() const { return parked_.size(); }
  bool empty() const { return parked_.empty(); }

 private:
  friend class Waiter;
  template <typename Handler>
  class WaiterFor;
  struct CancelHook {
    std::weak_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto w = waiter.lock()) w->cancel();
    }
  };

  void wake(const std::shared_ptr<Waiter>& w, bool alone, WakeBatch& batch);
  void give_back(WakeBatch& batch);
  template <typename Blocked>
  void park(const std::shared_ptr<Waiter>& w, SyncCore& core, Blocked& blocked);

  std::list<std::shared_ptr<Waiter>> parked_;
  ReturnedWake returned_wake_;
};

template <typename Handler>
class WaitList::WaiterFor final : public Waiter {
 public:
  WaiterFor(std::weak_ptr<SyncCore> core, WaitList* list, Handler handler)
      : Waiter(std::move(core), list),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_),
            boost::asio::execution::outstanding_work.tracked)) {}

 private:
  void post_completion() override {
    auto self = std::static_pointer_cast<WaiterFor>(shared_from_this());
    boost::asio::post(work_, [self] {
      boost::system::error_code ec = self->settle();
      Handler h = std::move(self->handler_);
      std::move(h)(ec);
    });
  }

  Handler handler_;
  typename boost::asio::prefer_result<boost::asio::associated_executor_t<Handler>,
                                      boost::asio::execution::outstanding_work_t::tracked_t>::type
      work_;
};

template <typename Blocked>
void WaitList::park(const std::shared_ptr<Waiter>& w, SyncCore& core, Blocked& blocked) {
  WakeBatch batch;
  std::lock_guard lock(core.mu);
  if (w->cancel_requested_ || !blocked()) {
    // Completing at once may have consumed state (a stored wake-up); treat it like a lone wake
    // so that a cancellation before resumption hands it back.
    w->state_ = Waiter::State::woken;
    w->woken_alone_ = true;
    batch.add(w);
    return;
  }
  parked_.push_back(w);
  w->pos_ = std::prev(parked_.end());
  w->state_ = Waiter::State::parked;
}

template <typename Blocked>
boost::asio::awaitable<void> WaitList::wait(std::shared_ptr<SyncCore> core, Blocked blocked) {
  // Named rather than written inside the co_await: GCC 12 destroys lambda temporaries of a
  // co_await expression twice.
  auto initiate = [this, &core, &blocked](auto handler) {
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterFor<H>>(core, this, std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{w});
    park(w, *core, blocked);
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace zc_runtime::detail
