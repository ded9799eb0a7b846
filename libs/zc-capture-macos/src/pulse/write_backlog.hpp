#pragma once
// Frames a playback stream could not hand to the server yet because the room the server reported
// was used up. PipeWire's server reports room from its protocol thread, which on a busy machine
// falls behind its audio thread: a burst of frames can come before the room that its audio thread
// has already made is reported, and dropping them then is heard as a gap. They wait here for the
// next report instead. While the stream plays, frames keep coming and going: PipeWire keeps a
// stream's whole buffer filled and some 30 to 50 ms wait here for as long as it plays, never all
// of them the same frames. So how long the backlog has not been empty says nothing; what stayed
// here through a whole window, the least it held, is a lasting surplus (late cycles caught up at
// once, or a sink that renders ahead, as PulseAudio's idle null sinks do) and goes, so that it adds
// no lasting delay. A surplus within the margin stays: cutting it would put a jump into the sound
// where the server merely holds back for a while. Beyond the capacity the oldest frames go. Its
// memory is allocated once. Used only on the loop thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc_capture_macos::pulse {

class WriteBacklog {
 public:
  static constexpr std::uint64_t kWindowUsec = 500000;

  WriteBacklog(std::size_t channels, std::size_t capacity_frames, std::size_t margin_frames)
      : channels_(channels),
        capacity_(capacity_frames),
        margin_(margin_frames),
        data_(capacity_frames * channels) {}

  std::size_t frames() const { return count_; }
  // The waiting frames, oldest first.
  const float* data() const { return data_.data(); }

  // Appends `n` frames; the oldest go beyond the capacity.
  void push(const float* frames, std::size_t n) {
    if (n >= capacity_) {
      frames += (n - capacity_) * channels_;
      n = capacity_;
      count_ = 0;
    } else if (count_ + n > capacity_) {
      drop_front(count_ + n - capacity_);
    }
    std::copy_n(frames, n * channels_,
                data_.begin() + static_cast<std::ptrdiff_t>(count_ * channels_));
    count_ += n;
  }

  // Removes the `n` oldest frames (those just written).
  void drop_front(std::size_t n) {
    n = std::min(n, count_);
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(n * channels_),
              data_.begin() + static_cast<std::ptrdiff_t>(count_ * channels_), data_.begin());
    count_ -= n;
    lowest_ = std::min(lowest_, count_);
  }

  // Notes what waits at `now_us` (after the frames that fit were written); at the end of a window
  // the least that waited all through it goes when that is more than the margin.
  void observe(std::uint64_t now_us) {
    lowest_ = std::min(lowest_, count_);
    if (!window_open_) {
      window_open_ = true;
      window_start_us_ = now_us;
      return;
    }
    if (now_us < window_start_us_ + kWindowUsec) return;
    if (lowest_ > margin_) drop_front(lowest_);
    lowest_ = kNone;
    window_start_us_ = now_us;
  }

  // Forgets the frames and the window (a new stream).
  void clear() {
    count_ = 0;
    lowest_ = kNone;
    window_open_ = false;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  const std::size_t channels_;
  const std::size_t capacity_;
  const std::size_t margin_;
  std::vector<float> data_;
  std::size_t count_ = 0;
  std::size_t lowest_ = kNone;
  bool window_open_ = false;
  std::uint64_t window_start_us_ = 0;
};

}  // namespace zc_capture_macos::pulse
