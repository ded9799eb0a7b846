#pragma once
// The resampling that a tap's consumer does on the pump thread: its blocks, at the tap's rate, to
// the one rate its owner wants. The resampler for a rate is made by prepare(), called where the
// tap starts and before its sound flows (a resampler's measured plans can take seconds on a busy
// machine, and the tap's ring holds two), or else at the first block of a new rate. Not
// thread-safe: its owner locks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zc_audio/resampler.hpp"

namespace zc_capture_macos {

class RateConverter {
 public:
  explicit RateConverter(std::uint32_t target_rate) : target_rate_(target_rate) {}

  // Makes the resampler for `rate` unless it is there; false when none can be made for it.
  bool prepare(std::uint32_t rate);
  // The samples its resampler takes at a time (0 before one is made).
  std::size_t chunk() const { return resampler_ ? resampler_->chunk() : 0; }
  // `samples` at the target rate (empty while the resampler runs in); a block at a rate that no
  // resampler can take is dropped (empty).
  std::vector<float> push(std::span<const float> samples, std::uint32_t rate);

 private:
  std::uint32_t target_rate_;
  std::optional<zc_audio::StreamResampler> resampler_;
};

}  // namespace zc_capture_macos
