#pragma once
// SpscRing: a bounded lock-free ring of 32-bit float samples between exactly one producing thread
// (push) and one consuming thread (pop). Neither end ever blocks, locks or allocates; the
// storage is allocated once by the constructor. Any thread may read size() and capacity().
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace zc_capture_macos {

class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)), data_(new float[capacity_]) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    return static_cast<std::size_t>(tail_.value.load(std::memory_order_acquire) -
                                    head_.value.load(std::memory_order_acquire));
  }

  // Producer: stores as many leading samples as there is room for; returns how many.
  std::size_t push(std::span<const float> samples) noexcept {
    const std::uint64_t tail = tail_.value.load(std::memory_order_relaxed);
    std::size_t room = capacity_ - static_cast<std::size_t>(tail - head_seen_);
    if (room < samples.size()) {
      head_seen_ = head_.value.load(std::memory_order_acquire);
      room = capacity_ - static_cast<std::size_t>(tail - head_seen_);
    }
    const std::size_t n = std::min(room, samples.size());
    if (n == 0) return 0;
    copy_in(static_cast<std::size_t>(tail % capacity_), samples.data(), n);
    tail_.value.store(tail + n, std::memory_order_release);
    return n;
  }

  // Consumer: takes up to out.size() samples in order; returns how many.
  std::size_t pop(std::span<float> out) noexcept {
    const std::uint64_t head = head_.value.load(std::memory_order_relaxed);
    std::size_t ready = static_cast<std::size_t>(tail_seen_ - head);
    if (ready < out.size()) {
      tail_seen_ = tail_.value.load(std::memory_order_acquire);
      ready = static_cast<std::size_t>(tail_seen_ - head);
    }
    const std::size_t n = std::min(ready, out.size());
    if (n == 0) return 0;
    copy_out(static_cast<std::size_t>(head % capacity_), out.data(), n);
    head_.value.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  void copy_in(std::size_t at, const float* from, std::size_t n) noexcept {
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(data_.get() + at, from, first * sizeof(float));
    std::memcpy(data_.get(), from + first, (n - first) * sizeof(float));
  }
  void copy_out(std::size_t at, float* to, std::size_t n) const noexcept {
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(to, data_.get() + at, first * sizeof(float));
    std::memcpy(to + first, data_.get(), (n - first) * sizeof(float));
  }

  // The two ends live on separate cache lines, each beside the copy of the other end's index
  // that only its own thread reads.
  struct alignas(64) Index {
    std::atomic<std::uint64_t> value{0};
  };
  const std::size_t capacity_;
  const std::unique_ptr<float[]> data_;
  Index head_;
  alignas(64) std::uint64_t tail_seen_ = 0;  // consumer's copy of tail_
  Index tail_;
  alignas(64) std::uint64_t head_seen_ = 0;  // producer's copy of head_
};

}  // namespace zc_capture_macos
