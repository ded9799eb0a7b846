#pragma once
// The frames one monitored stream has delivered and the tap's clock has not yet taken. The
// server sends in bursts (fragments of 5 to 20 ms, or whole seconds from players with large
// buffers) while the clock takes 10 ms every 10 ms. The buffer starts a stream (and restarts it
// after it ran dry) once it holds its target; each time it runs dry the target grows by 10 ms
// (up to 60 ms), so a stream whose deliveries wander keeps a cushion that fits them, and after
// 10 s without running dry it shrinks by 10 ms again (down to 10 ms). When more
// than 20 ms beyond the target stayed buffered for a whole second, the surplus goes, so a server
// running faster than our clock adds no delay. A stream's last frames play out once nothing more
// has come for three cycles. Used only on the loop thread.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace zc_capture_macos::pulse {

class JitterBuffer {
 public:
  static constexpr std::size_t kCycleFrames = 480;        // 10 ms at 48 kHz
  static constexpr std::size_t kFirstTarget = 480;        // 10 ms
  static constexpr std::size_t kMostTarget = 2880;        // 60 ms
  static constexpr std::size_t kSurplusFrames = 960;      // 20 ms
  static constexpr std::size_t kWindowCycles = 100;       // 1 s of cycles
  static constexpr std::size_t kCalmCycles = 1000;        // 10 s of cycles

  JitterBuffer(std::size_t channels, std::size_t capacity_frames)
      : channels_(channels), capacity_(capacity_frames), data_(capacity_frames * channels) {}

  std::size_t level() const { return count_; }
  std::size_t target() const { return target_; }

  // Appends frames (null: silence); the oldest frames go when the buffer is full.
  void write(const float* frames, std::size_t n) {
    if (n > capacity_) {
      if (frames) frames += (n - capacity_) * channels_;
      n = capacity_;
    }
    if (count_ + n > capacity_) discard(count_ + n - capacity_);
    std::size_t at = (head_ + count_) % capacity_;
    for (std::size_t done = 0; done < n;) {
      const std::size_t run = std::min(n - done, capacity_ - at);
      float* to = data_.data() + at * channels_;
      if (frames) {
        std::copy(frames + done * channels_, frames + (done + run) * channels_, to);
      } else {
        std::fill(to, to + run * channels_, 0.0f);
      }
      done += run;
      at = (at + run) % capacity_;
    }
    count_ += n;
    idle_cycles_ = 0;
  }

  // Adds the next `n` frames, as far as there are any, into `out` (interleaved, same channels).
  void mix_into(float* out, std::size_t n) {
    ++idle_cycles_;
    if (count_ < min_level_) min_level_ = count_;
    if (++calm_cycles_ >= kCalmCycles && target_ > kFirstTarget) {
      target_ -= kCycleFrames;
      calm_cycles_ = 0;
    }
    if (++cycles_ == kWindowCycles) {
      if (!priming_ && min_level_ > target_ + kSurplusFrames) discard(min_level_ - target_);
      cycles_ = 0;
      min_level_ = kNone;
    }
    if (priming_) {
      if (count_ < target_ && (count_ == 0 || idle_cycles_ <= 3)) return;
      priming_ = false;
    }
    const std::size_t take = std::min(n, count_);
    for (std::size_t done = 0; done < take;) {
      const std::size_t run = std::min(take - done, capacity_ - head_);
      const float* from = data_.data() + head_ * channels_;
      float* to = out + done * channels_;
      for (std::size_t i = 0; i < run * channels_; ++i) to[i] += from[i];
      done += run;
      head_ = (head_ + run) % capacity_;
    }
    count_ -= take;
    if (take < n) {
      // Ran dry. While the stream goes on (no long pause), it needs more cushion.
      priming_ = true;
      if (idle_cycles_ <= 3) {
        target_ = std::min(target_ + kCycleFrames, kMostTarget);
        calm_cycles_ = 0;
      }
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void discard(std::size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % capacity_;
    count_ -= n;
  }

  std::size_t channels_;
  std::size_t capacity_;
  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t target_ = kFirstTarget;
  bool priming_ = true;
  std::size_t cycles_ = 0;
  std::size_t idle_cycles_ = 0;
  std::size_t calm_cycles_ = 0;
  std::size_t min_level_ = kNone;
};

}  // namespace zc_capture_macos::pulse
