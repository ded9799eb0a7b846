#pragma once
// The frames one monitored stream has delivered and the tap's clock has not yet taken. The
// server sends in bursts (fragments of 5 to 20 ms, or whole seconds from players with large
// buffers) while the clock takes 10 ms every 10 ms. The buffer starts a stream (and restarts it
// after it ran dry) a fixed time after its first frames came: its target, less one cycle. Told
// how far into the next cycle those frames began (start_at), it places them that far into it, so
// the delay is the same to the frame and not rounded to our cycles. So a stream that pauses and
// resumes keeps its timing, however its frames are split up.
// The target follows the server's delivery period: a delivery longer than a cycle can come after
// two or three of our cycles were due, so the cushion is the delivery rounded up to cycles, plus
// one (PipeWire delivers 960 frames every 1024-frame quantum, which would otherwise run the
// buffer dry every few deliveries; PulseAudio's fragments mostly fit in one cycle). On top, each
// time it runs dry and sound comes back within two cycles, the target grows by 10 ms (up to
// 60 ms in all), so a stream whose deliveries wander keeps a cushion that fits them (a stream
// that pauses does not count), and after 10 s without running dry it shrinks by 10 ms again.
// When more than 20 ms beyond the target stayed buffered for a whole second, the surplus goes,
// so a server running faster than our clock adds no delay. A stream's last frames play out once
// nothing more has come for three cycles. Used only on the loop thread.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zc_capture_macos::pulse {

class JitterBuffer {
 public:
  static constexpr std::size_t kCycleFrames = 480;    // 10 ms at 48 kHz
  static constexpr std::size_t kFirstTarget = 480;    // 10 ms
  static constexpr std::size_t kMostTarget = 2880;    // 60 ms
  static constexpr std::size_t kSurplusFrames = 960;  // 20 ms
  static constexpr std::size_t kWindowCycles = 100;   // 1 s of cycles
  static constexpr std::size_t kCalmCycles = 1000;    // 10 s of cycles
  // Longer deliveries are a backlog caught up at once, not the server's period.
  static constexpr std::size_t kMostPeriod = 1920;  // 40 ms

  JitterBuffer(std::size_t channels, std::size_t capacity_frames)
      : channels_(channels), capacity_(capacity_frames), data_(capacity_frames * channels) {}

  std::size_t level() const { return count_; }
  std::size_t target() const {
    std::size_t floor = kFirstTarget;
    if (period_ > kCycleFrames) {
      floor = (period_ + kCycleFrames - 1) / kCycleFrames * kCycleFrames + kCycleFrames;
    }
    return std::min(floor + extra_, kMostTarget);
  }

  // True while the stream waits for its first frames, at the start or after running dry.
  bool starting() const { return priming_ && count_ == 0; }

  // When starting: the frames written next began `offset` frames (less than a cycle) into the
  // cycle mixed next, and are placed there. Otherwise nothing changes.
  void start_at(std::size_t offset) {
    if (starting()) lead_ = std::min(offset, kCycleFrames - 1);
  }

  // Moves up to `most` of the buffered frames into `out` as they are, whatever it waits for.
  std::size_t take(float* out, std::size_t most) {
    return consume(most, [out](const float* from, std::size_t done, std::size_t samples) {
      std::copy(from, from + samples, out + done);
    });
  }

  // Empties it and starts it afresh, as a new stream, keeping its storage.
  void reset() {
    const std::size_t channels = channels_, capacity = capacity_;
    std::vector<float> data = std::move(data_);
    *this = JitterBuffer(std::move(data), channels, capacity);
  }

  // Appends frames (null: silence); the oldest frames go when the buffer is full.
  void write(const float* frames, std::size_t n) {
    if (n <= kMostPeriod) period_ = std::max(period_, n);
    // Sound that comes back within two cycles of running dry shows the deliveries wander: the
    // cushion grows. A stream that paused for longer says nothing about them.
    if (dry_for_ != kNone) {
      if (dry_for_ <= 2) {
        if (target() < kMostTarget) extra_ += kCycleFrames;
        calm_cycles_ = 0;
      }
      dry_for_ = kNone;
    }
    // The first frames after a start or a pause: the stream plays a fixed time after them.
    if (starting()) {
      hold_ = target() / kCycleFrames - 1;
      append(nullptr, lead_);
    }
    lead_ = 0;
    append(frames, n);
    idle_cycles_ = 0;
  }

  // Adds the next `n` frames, as far as there are any, into `out` (interleaved, same channels).
  void mix_into(float* out, std::size_t n) {
    ++idle_cycles_;
    if (dry_for_ != kNone) ++dry_for_;
    if (count_ < min_level_) min_level_ = count_;
    if (++calm_cycles_ >= kCalmCycles && extra_ > 0) {
      extra_ -= kCycleFrames;
      calm_cycles_ = 0;
    }
    if (++cycles_ == kWindowCycles) {
      if (!priming_ && min_level_ > target() + kSurplusFrames) discard(min_level_ - target());
      cycles_ = 0;
      min_level_ = kNone;
    }
    if (priming_) {
      if (hold_ > 0) {
        --hold_;
        return;
      }
      if (count_ < kCycleFrames && (count_ == 0 || idle_cycles_ <= 3)) return;
      priming_ = false;
    }
    const std::size_t took =
        consume(n, [out](const float* from, std::size_t done, std::size_t samples) {
          for (std::size_t i = 0; i < samples; ++i) out[done + i] += from[i];
        });
    if (took < n) {
      priming_ = true;  // ran dry: start again a target's time after frames come back
      dry_for_ = 0;
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  JitterBuffer(std::vector<float> data, std::size_t channels, std::size_t capacity)
      : channels_(channels), capacity_(capacity), data_(std::move(data)) {}
  // Takes up to `most` of the oldest frames, handing each contiguous run of the ring to
  // use(run's samples, samples before it, run's sample count); returns the frames taken.
  template <class Use>
  std::size_t consume(std::size_t most, Use&& use) {
    const std::size_t n = std::min(most, count_);
    for (std::size_t done = 0; done < n;) {
      const std::size_t run = std::min(n - done, capacity_ - head_);
      use(data_.data() + head_ * channels_, done * channels_, run * channels_);
      done += run;
      head_ = (head_ + run) % capacity_;
    }
    count_ -= n;
    return n;
  }
  void append(const float* frames, std::size_t n) {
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
  }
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
  std::size_t period_ = 0;  // the longest delivery so far (up to kMostPeriod)
  std::size_t extra_ = 0;   // what wandering deliveries added to the target
  std::size_t hold_ = 0;    // cycles still to wait before a start
  std::size_t lead_ = 0;    // silence before a start's first frames (start_at)
  bool priming_ = true;
  std::size_t cycles_ = 0;
  std::size_t idle_cycles_ = 0;
  std::size_t calm_cycles_ = 0;
  std::size_t dry_for_ = kNone;  // cycles since it ran dry
  std::size_t min_level_ = kNone;
};

}  // namespace zc_capture_macos::pulse
