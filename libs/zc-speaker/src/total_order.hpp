#pragma once
// A total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#include <bit>
#include <cstdint>

namespace zc_speaker::detail {

inline std::int32_t total_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline bool total_less(float a, float b) {
  return total_key(a) < total_key(b);
}

}  // namespace zc_speaker::detail
