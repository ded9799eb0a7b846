#pragma once
// Wakes a waiting task without passing data. A notify_one() with nobody waiting is stored (at
// most one), so the next notified() returns at once. Safe to share between threads.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace zc_runtime {

namespace detail {
struct NotifyCore;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Suspends until a notify_one() reaches this wait, a stored one is taken, or notify_waiters()
  // is called. Cancellable: a cancelled wait consumes no notification; one that was on its way
  // goes to the next waiter or is stored.
  boost::asio::awaitable<void> notified();
  // Wakes the longest waiting task, or stores one wake-up when nobody waits.
  void notify_one();
  // Wakes every task waiting now; stores nothing.
  void notify_waiters();
  // Diagnostic: waits parked on this notify.
  std::size_t parked_waiters() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace zc_runtime
