#pragma once
// A broadcast channel of fixed capacity: every receiver sees every message sent after it
// subscribed, unless it falls more than `capacity` messages behind; then the oldest messages are
// overwritten and that receiver is told how many it missed (Lagged). A slow receiver never slows
// the sender. Senders and receivers may live on any threads; one receiver is one task's.
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zc_runtime/detail/wait_list.hpp"
#include "zc_runtime/errors.hpp"

namespace zc_runtime {

namespace detail {
template <typename T>
struct BroadcastCore : SyncCore {
  struct Slot {
    std::optional<T> value;
    std::uint64_t seq = 0;
    std::size_t unread = 0;  // receivers that have yet to read this slot
  };
  explicit BroadcastCore(std::size_t capacity) : slots(capacity) {}

  std::vector<Slot> slots;
  std::uint64_t next_seq = 0;  // sequence number of the next message sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiting;

  std::uint64_t oldest_held() const {
    return next_seq > slots.size() ? next_seq - slots.size() : 0;
  }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

// Sending handle; copies share the channel, which closes when the last copy is destroyed or
// close() is called. Safe to use from several threads at once.
template <typename T>
class BroadcastSender {
 public:
  // A channel holding up to `capacity` unread messages per receiver (>= 1, else zc_core::Error).
  explicit BroadcastSender(std::size_t capacity) : core_(make_core(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (--core_->senders == 0) close_locked(batch);
  }

  // Delivers a copy of `value` to every current receiver and returns how many there were. With
  // no receiver the value is dropped and 0 returned; that is not an error. After close() the
  // value is dropped as well. Never waits.
  std::size_t send(T value) {
    detail::WakeBatch batch;
    std::optional<T> overwritten;  // destroyed after the unlock
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->receivers == 0) return 0;
    auto& slot = core_->slot(core_->next_seq);
    overwritten.swap(slot.value);
    slot.value.emplace(std::move(value));
    slot.seq = core_->next_seq++;
    slot.unread = core_->receivers;
    core_->waiting.notify_all(batch);
    return core_->receivers;
  }

  // A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(core_); }

  // Closes the channel for every sender copy; receivers read what is left, then get
  // ChannelClosed.
  void close() {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    close_locked(batch);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }
  std::size_t capacity() const { return core_->slots.size(); }
  // Diagnostic: receives parked on the channel.
  std::size_t parked_waiters() const {
    std::lock_guard lock(core_->mu);
    return core_->waiting.size();
  }

 private:
  static std::shared_ptr<detail::BroadcastCore<T>> make_core(std::size_t capacity) {
    if (capacity == 0) throw zc_core::Error("broadcast capacity must be at least 1");
    return std::make_shared<detail::BroadcastCore<T>>(capacity);
  }
  void close_locked(detail::WakeBatch& batch) {
    core_->closed = true;
    core_->waiting.notify_all(batch);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// Receiving handle; move-only, one task's at a time. Create it with BroadcastSender::subscribe.
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(next_, other.next_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!core_) return;
    std::vector<std::optional<T>> freed;  // destroyed after the unlock
    std::lock_guard lock(core_->mu);
    for (auto seq = std::max(next_, core_->oldest_held()); seq < core_->next_seq; ++seq) {
      auto& slot = core_->slot(seq);
      if (--slot.unread == 0) freed.push_back(std::exchange(slot.value, std::nullopt));
    }
    --core_->receivers;
  }

  // The next message. Suspends until one is sent. Throws Lagged(n) when n messages were
  // overwritten unread (the receiver then continues with the oldest held message), and
  // ChannelClosed once the channel is closed and everything sent was read. Cancellable: a
  // cancelled receive consumes nothing.
  boost::asio::awaitable<T> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return std::move(*v);
      auto c = core_;
      const std::uint64_t next = next_;
      // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
      // expression twice.
      auto blocked = [p = c.get(), next] { return next == p->next_seq && !p->closed; };
      co_await c->waiting.wait(c, blocked);
    }
  }

  // The next message, or nullopt when none is waiting; throws Lagged and ChannelClosed as
  // receive() does.
  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mu);
    const std::uint64_t oldest = core_->oldest_held();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      throw Lagged(missed);
    }
    if (next_ == core_->next_seq) {
      if (core_->closed) throw ChannelClosed("broadcast channel closed");
      return std::nullopt;
    }
    auto& slot = core_->slot(next_++);
    // The last reader takes the value instead of copying it.
    if (--slot.unread == 0) return std::exchange(slot.value, std::nullopt);
    return slot.value;
  }

  // Messages sent and not yet read (counting overwritten ones).
  std::uint64_t pending() const {
    std::lock_guard lock(core_->mu);
    return core_->next_seq - next_;
  }

 private:
  template <typename>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
    next_ = core_->next_seq;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

}  // namespace zc_runtime
