/*
 * Resamples pushed audio to the target rate with one resampler, kept between pushes and rebuilt
 * when the input rate changes.
 */
#include "zc_capture_macos/rate_converter.hpp"

#include <exception>

namespace zc_capture_macos {

bool RateConverter::prepare(std::uint32_t rate) {
  if (resampler_ && resampler_->from_rate() == rate) return true;
  try {
    resampler_.emplace(zc_audio::StreamResampler::between(rate, target_rate_));
  } catch (const std::exception&) {
    // A throw in between() leaves the old resampler in place, set for another rate.
    resampler_.reset();
    return false;
  }
  return true;
}

std::vector<float> RateConverter::push(std::span<const float> samples, std::uint32_t rate) {
  if (!prepare(rate)) return {};
  return resampler_->push(samples);
}

}  // namespace zc_capture_macos
