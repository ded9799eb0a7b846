/*
 * Counts exact zeros until at least window_ samples have arrived, then reports only a change from
 * not silent to silent.
 */
#include "zc_audio/dropout_detector.hpp"

#include <algorithm>

namespace zc_audio {

bool DropoutDetector::push(std::span<const float> samples) {
  seen_ += samples.size();
  // -0.0f == 0.0f, so negative zeros count as well.
  zeros_ += static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
  // A push is never split, so a long one is judged whole.
  if (seen_ < window_) return false;
  const bool now_silent = static_cast<float>(zeros_) / static_cast<float>(seen_) > 0.15f;
  seen_ = 0;
  zeros_ = 0;
  const bool began = now_silent && !silent_;
  silent_ = now_silent;
  return began;
}

}  // namespace zc_audio
