#pragma once
// Frames a playback stream could not hand to the server yet because the room the server reported
// was used up. PipeWire's server reports room from its protocol thread, which on a busy machine
// falls behind its audio thread: a burst of frames can come before the room that its audio thread
// has already made is reported, and dropping them then is heard as a gap. They wait here for the
// next report instead. What does not get written within kWaitUsec is a lasting surplus (a burst of
// late cycles, or a sink that renders ahead, as PulseAudio's idle null sinks do) and goes, so that
// it adds no lasting delay; beyond the capacity the oldest frames go. Its memory is allocated once.
// Used only on the loop thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc_capture_macos::pulse {

class WriteBacklog {
 public:
  static constexpr std::uint64_t kWaitUsec = 200000;

  WriteBacklog(std::size_t channels, std::size_t capacity_frames)
      : channels_(channels), capacity_(capacity_frames), data_(capacity_frames * channels) {}

  std::size_t frames() const { return count_; }
  // The waiting frames, oldest first.
  const float* data() const { return data_.data(); }

  // Appends `n` frames at time `now_us`; the oldest go beyond the capacity.
  void push(const float* frames, std::size_t n, std::uint64_t now_us) {
    if (n >= capacity_) {
      frames += (n - capacity_) * channels_;
      n = capacity_;
      count_ = 0;
    } else if (count_ + n > capacity_) {
      drop_front(count_ + n - capacity_);
    }
    std::copy_n(frames, n * channels_,
                data_.begin() + static_cast<std::ptrdiff_t>(count_ * channels_));
    if (count_ == 0) since_us_ = now_us;
    count_ += n;
  }

  // Removes the `n` oldest frames (those just written).
  void drop_front(std::size_t n) {
    n = std::min(n, count_);
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(n * channels_),
              data_.begin() + static_cast<std::ptrdiff_t>(count_ * channels_), data_.begin());
    count_ -= n;
  }

  // Empties it when frames have been waiting since longer than kWaitUsec before `now_us`.
  void expire(std::uint64_t now_us) {
    if (count_ > 0 && now_us > since_us_ + kWaitUsec) count_ = 0;
  }

 private:
  const std::size_t channels_;
  const std::size_t capacity_;
  std::vector<float> data_;
  std::size_t count_ = 0;
  std::uint64_t since_us_ = 0;  // when the backlog last began to fill from empty
};

}  // namespace zc_capture_macos::pulse
