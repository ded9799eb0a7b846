#pragma once
// Where a time falls in a segment's samples: what the archive reader and the streamed WAV image
// both cut ranges with, so that the two agree sample for sample.
#include <cstdint>
#include <limits>

namespace zc_recorder::detail {

// Sample offset of max(ms - origin_ms, 0) at `rate`, saturating instead of overflowing.
inline std::uint64_t offset_samples(std::int64_t ms, std::int64_t origin_ms, std::uint32_t rate) {
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  std::int64_t delta = 0;
  if (__builtin_sub_overflow(ms, origin_ms, &delta)) {
    delta = ms > origin_ms ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (delta <= 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(delta), std::uint64_t{rate}, &product)) {
    return kMaxU64;
  }
  return product / 1000;
}

}  // namespace zc_recorder::detail
