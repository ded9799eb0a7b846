#pragma once
// Latencies from an emitting thread to a page's listener on one monotonic clock: the listener
// posts each item's sequence number back through the script message handler "benchack", and
// the time of its arrival on the UI thread is taken against the emit time on steady_clock. The
// return hop (page to UI process, a fraction of a millisecond) is in every figure alike; the
// page's own clock is too coarse for this (WebKit rounds performance.now() to 1 ms here).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace shell_bench {

class Acks {
 public:
  // Registers the handler on `view`'s content manager (from a thread other than the UI thread).
  Acks(WebKitWebView* view, std::size_t count);
  ~Acks();
  Acks(const Acks&) = delete;
  Acks& operator=(const Acks&) = delete;

  // Call right before emitting item `seq`.
  void emitted(std::uint64_t seq);
  // UI thread: item `seq` reached the listener.
  void acked(std::uint64_t seq);
  // Emit-to-ack times of the items acknowledged, in milliseconds, and how many those were.
  std::vector<double> latencies_ms() const;

 private:
  using Clock = std::chrono::steady_clock;
  WebKitWebView* view_;
  unsigned long handler_ = 0;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> emitted_;
  std::vector<Clock::time_point> acked_;
  std::vector<bool> got_;
};

}  // namespace shell_bench
