#pragma once
// A watch cell: one current value with a version number. Senders replace the value; receivers
// read the latest value and can wait until it changes (intermediate values may be skipped).
// All handles may be used from any thread; one receiver is one task's at a time.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "zc_runtime/detail/wait_list.hpp"
#include "zc_runtime/errors.hpp"

namespace zc_runtime {

namespace detail {
template <typename T>
struct WatchCore : SyncCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaitList waiting;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// Sending handle; copies share the cell. When the last copy is destroyed, waiting receivers get
// ChannelClosed (the last value stays readable).
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}
  WatchSender(const WatchSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~WatchSender() {
    if (!core_) return;
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (--core_->senders == 0) core_->waiting.notify_all(batch);
  }

  // Replaces the value, bumps the version and wakes every waiting receiver.
  void send(T value) {
    detail::WakeBatch batch;
    T old = std::move(value);  // the replaced value is destroyed after the unlock
    std::lock_guard lock(core_->mu);
    std::swap(old, core_->value);
    ++core_->version;
    core_->waiting.notify_all(batch);
  }

  // Changes the value in place with `fn(T&)` under the cell's lock (keep it short, it must not
  // wait) and notifies like send().
  template <typename Fn>
  void modify(Fn&& fn) {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    std::forward<Fn>(fn)(core_->value);
    ++core_->version;
    core_->waiting.notify_all(batch);
  }

  T get() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// Receiving handle. Copies share the cell but keep their own "seen" version.
template <typename T>
class WatchReceiver {
 public:
  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // A copy of the current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(core_->mu);
    return core_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(core_->mu);
    return core_->version != seen_;
  }

  // Waits until the version differs from the last one seen, marks it seen and returns the
  // value. Returns at once when a change is already unseen. Throws ChannelClosed when every
  // sender is gone and nothing unseen remains. Cancellable.
  boost::asio::awaitable<T> changed() {
    auto c = core_;
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        if (c->version != seen_) {
          seen_ = c->version;
          co_return c->value;
        }
        if (c->senders == 0) throw ChannelClosed("watch sender dropped");
      }
      const std::uint64_t seen = seen_;
      // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
      // expression twice.
      auto blocked = [p = c.get(), seen] { return p->version == seen && p->senders > 0; };
      co_await c->waiting.wait(c, blocked);
    }
  }

  // Diagnostic: receivers parked on the cell.
  std::size_t parked_waiters() const {
    std::lock_guard lock(core_->mu);
    return core_->waiting.size();
  }

 private:
  template <typename>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

}  // namespace zc_runtime
