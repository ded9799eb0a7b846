#pragma once
// Many-producer, single-consumer FIFO queues, bounded or unbounded. Senders may be used from any
// thread (runtime threads, capture threads, plain std::threads); try_send never waits for room:
// it only takes the queue's short internal lock (and may allocate queue storage), and fails at
// once when the queue is full or closed. The receiver is one
// task's: receive() suspends the coroutine until a message arrives.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "zc_runtime/detail/wait_list.hpp"
#include "zc_runtime/errors.hpp"

namespace zc_runtime {

enum class TrySendResult {
  sent,
  full,    // the bounded queue holds `capacity` messages; the value was not taken
  closed,  // the receiver was closed or dropped; the value was not taken
};

namespace detail {
template <typename T>
struct QueueCore : SyncCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitList receivers;     // the receiver, waiting for a message
  WaitList room_waiters;  // senders waiting for room in a full bounded queue

  bool finished() const { return items.empty() && (senders == 0 || !receiver_open); }
};
}  // namespace detail

template <typename T>
class QueueReceiver;

// Sending handle of a queue. Copies share the queue; the queue's sending side closes when the
// last copy is destroyed. One handle may be used from several threads at once.
template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : core_(other.core_) { retain(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Appends `value` without waiting. On `full` or `closed` the value is left untouched (it is
  // moved from only when the result is `sent`).
  [[nodiscard]] TrySendResult try_send(T&& value) { return push(std::move(value)); }
  [[nodiscard]] TrySendResult try_send(const T& value) { return push(value); }

  // Appends `value`, suspending while a bounded queue is full. Throws ChannelClosed when the
  // receiver is closed or gone (before or while waiting). Cancellable: a cancelled send does not
  // enqueue the value.
  boost::asio::awaitable<void> send(T value) {
    for (;;) {
      TrySendResult r = push(std::move(value));
      if (r == TrySendResult::sent) co_return;
      if (r == TrySendResult::closed) throw ChannelClosed("queue receiver is closed");
      auto c = core_;
      // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
      // expression twice.
      auto blocked = [p = c.get()] { return p->receiver_open && p->items.size() >= p->capacity; };
      co_await c->room_waiters.wait(c, blocked);
    }
  }

  // True once the receiver is closed or dropped; later sends fail.
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return !core_->receiver_open;
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  template <typename>
  friend class QueueReceiver;
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> unbounded_queue();

  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  template <typename U>
  TrySendResult push(U&& value) {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (!core_->receiver_open) return TrySendResult::closed;
    if (core_->items.size() >= core_->capacity) return TrySendResult::full;
    core_->items.push_back(std::forward<U>(value));
    core_->receivers.notify_one(batch);
    return TrySendResult::sent;
  }
  void retain() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (--core_->senders == 0) core_->receivers.notify_all(batch);
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// Receiving handle of a queue; move-only. Use it from one task at a time.
template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  // Dropping the receiver closes the queue and discards what it still holds.
  ~QueueReceiver() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed after the unlock
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    core_->receiver_open = false;
    dropped.swap(core_->items);
    core_->room_waiters.notify_all(batch);
  }

  // The oldest message. Suspends while the queue is empty. Throws ChannelClosed once the queue
  // is empty and every sender is gone (or close() was called). Cancellable: a cancelled receive
  // takes no message.
  boost::asio::awaitable<T> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return std::move(*v);
      auto c = core_;
      auto blocked = [p = c.get()] { return p->items.empty() && !p->finished(); };
      co_await c->receivers.wait(c, blocked);
    }
  }

  // The oldest message, or nullopt when the queue is empty right now. Throws ChannelClosed as
  // receive() does.
  std::optional<T> try_receive() {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (core_->items.empty()) {
      if (core_->finished()) throw ChannelClosed("queue closed");
      return std::nullopt;
    }
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->room_waiters.notify_one(batch);
    return v;
  }

  // Refuses further sends; messages already queued can still be received. A receive() parked on
  // the empty queue ends at once with ChannelClosed.
  void close() {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    core_->receiver_open = false;
    core_->room_waiters.notify_all(batch);
    core_->receivers.notify_all(batch);
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  // Diagnostic: waits parked on this queue (receive and send sides together).
  std::size_t parked_waiters() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers.size() + core_->room_waiters.size();
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> unbounded_queue();

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A queue that holds at most `capacity` messages (capacity >= 1, else zc_core::Error).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  if (capacity == 0) throw zc_core::Error("queue capacity must be at least 1");
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

// A queue without a limit: try_send fails only when the receiver is gone.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>(std::numeric_limits<std::size_t>::max());
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace zc_runtime
