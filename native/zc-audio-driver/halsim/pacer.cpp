/*
 * Decides when an IO thread may run, by the monotonic clock or by a manual time. In manual mode
 * threads publish what they wait for under one mutex, and advance() moves the time only once all
 * attached threads wait for a later one. Hence a thread must be attached before advance() can take
 * it into account.
 */
#include "pacer.hpp"

#include <time.h>

#include <algorithm>

#include "zc_core/error.hpp"

namespace halsim::detail {

namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

}  // namespace

std::uint64_t Pacer::now() const {
  return manual_ ? now_.load() : monotonic_ns();
}

std::uint64_t Pacer::manual_now(void* pacer) {
  return static_cast<Pacer*>(pacer)->now_.load(std::memory_order_acquire);
}

void Pacer::attach(Waiter* w) {
  std::lock_guard lock(m_);
  waiters_.push_back(w);
}

void Pacer::detach(Waiter* w) {
  {
    std::lock_guard lock(m_);
    std::erase(waiters_, w);
  }
  cv_.notify_all();
}

// Taking the lock, though nothing is done under it, keeps the notice from falling between a
// waiter's check of stop and its sleep.
void Pacer::wake() {
  { std::lock_guard lock(m_); }
  cv_.notify_all();
}

bool Pacer::wait_until(Waiter* w, std::uint64_t due, const std::atomic<bool>& stop) {
  if (!manual_) {
    for (;;) {
      if (stop.load()) return false;
      const std::uint64_t now = monotonic_ns();
      if (now >= due) return true;
      // Naps last at most 2 ms, so stop is noticed without a notification.
      const std::uint64_t nap = std::min<std::uint64_t>(due - now, 2'000'000);
      timespec ts{time_t(nap / 1'000'000'000u), long(nap % 1'000'000'000u)};
      nanosleep(&ts, nullptr);
    }
  }
  std::unique_lock lock(m_);
  w->due = due;
  w->waiting = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stop.load() || now_.load() >= due; });
  w->waiting = false;
  return !stop.load();
}

void Pacer::advance(std::uint64_t ticks) {
  if (!manual_) throw zc_core::Error("The system clock cannot be advanced");
  std::unique_lock lock(m_);
  const std::uint64_t target = now_.load() + ticks;
  auto all_idle = [&] {
    return std::all_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter* w) { return w->waiting && w->due > now_.load(); });
  };
  // From 100, advancing by 50 with threads due at 120 and 140 stops at 120, 140 and 150, if
  // neither asks for another time before 150.
  for (;;) {
    cv_.wait(lock, all_idle);
    if (now_.load() >= target) return;
    std::uint64_t next = target;
    for (const Waiter* w : waiters_) next = std::min(next, w->due);
    now_.store(next);
    cv_.notify_all();
  }
}

}  // namespace halsim::detail
