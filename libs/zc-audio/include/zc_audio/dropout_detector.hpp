#pragma once
// Spots dropouts in a capture stream: windows in which more than 15 % of the samples are exact
// zeros. Owned by one capture path; not safe to share between threads.
#include <cstddef>
#include <span>

namespace zc_audio {

class DropoutDetector {
 public:
  // `window` samples per verdict (recording sessions use 80,000: 5 s at 16 kHz).
  explicit DropoutDetector(std::size_t window) : window_(window) {}

  // Counts the samples; once a window is full (a block crossing its end counts whole) gives a
  // verdict and starts a new window. Returns true exactly when a dropout begins: a silent window
  // after a sound one (or the first window). Never fails.
  bool push(std::span<const float> samples);

  std::size_t window() const { return window_; }
  bool silent() const { return silent_; }

 private:
  std::size_t window_;
  std::size_t seen_ = 0;
  std::size_t zeros_ = 0;
  bool silent_ = false;
};

}  // namespace zc_audio
