#pragma once
// One-shot reply slots: a sender that delivers at most one value and a receiver that awaits it.
// Each end may be used from any thread; both ends are move-only.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "zc_runtime/detail/wait_list.hpp"
#include "zc_runtime/errors.hpp"

namespace zc_runtime {

namespace detail {
template <typename T>
struct OneshotCore : SyncCore {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool sent = false;
  WaitList waiting;
};
}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// The replying end. Destroying it without send() wakes the receiver with ChannelClosed.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (!core_) return;
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    core_->sender_alive = false;
    core_->waiting.notify_all(batch);
  }

  // Delivers the reply. Returns false when the receiver is already gone (the value is dropped:
  // nobody waits for it any more). Throws zc_core::Error when called a second time.
  bool send(T value) {
    detail::WakeBatch batch;
    std::lock_guard lock(core_->mu);
    if (core_->sent) throw zc_core::Error("reply already sent");
    core_->sent = true;
    if (!core_->receiver_alive) return false;
    core_->value.emplace(std::move(value));
    core_->waiting.notify_all(batch);
    return true;
  }

  // True when the receiver was dropped: the work behind the reply may be abandoned.
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// The awaiting end.
template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!core_) return;
    std::optional<T> dropped;  // destroyed after the unlock
    std::lock_guard lock(core_->mu);
    core_->receiver_alive = false;
    dropped.swap(core_->value);
  }

  // The reply. Suspends until it is sent. Throws ChannelClosed when the sender was destroyed
  // without replying, or the reply was already taken. Cancellable: a cancelled receive leaves
  // the reply in the slot for a later receive.
  boost::asio::awaitable<T> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return std::move(*v);
      auto c = core_;
      // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
      // expression twice.
      auto blocked = [p = c.get()] { return !p->sent && p->sender_alive; };
      co_await c->waiting.wait(c, blocked);
    }
  }

  // Diagnostic: receives parked on the slot.
  std::size_t parked_waiters() const {
    std::lock_guard lock(core_->mu);
    return core_->waiting.size();
  }

  // The reply if it has arrived, else nullopt; throws ChannelClosed as receive() does.
  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mu);
    if (core_->value) return std::exchange(core_->value, std::nullopt);
    if (core_->sent) throw ChannelClosed("reply already received");
    if (!core_->sender_alive) throw ChannelClosed("reply slot dropped without a reply");
    return std::nullopt;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// A new reply slot: give the sender to the party that answers, keep the receiver.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace zc_runtime
