#pragma once
// The `vad` section: the twelve numbers of the energy-based speech chunker. A plain value of fixed
// size; copy and share freely.
#include <cstdint>
#include <tuple>

#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// Durations in milliseconds; levels are RMS of samples in [-1, 1]. Unknown keys fail the read;
// missing keys take the defaults.
struct VadConfig {
  std::int64_t live_local_max_ms = 1000;
  std::int64_t live_local_silence_ms = 360;
  std::int64_t max_chunk_ms = 15000;
  std::int64_t silence_ms = 500;
  std::int64_t window_ms = 30;
  std::int64_t min_speech_ms = 200;
  std::int64_t padding_ms = 200;
  float rms_floor = 0.003f;
  float noise_multiplier = 2.5f;
  float noise_rise = 0.005f;
  float noise_fall = 0.1f;
  float noise_floor_ratio = 0.5f;

  // Throws zc_core::Error with the first failing rule's message (run by Config::validate).
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr bool json_deny_unknown = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = VadConfig;
    return std::tuple{field("live_local_max_ms", &T::live_local_max_ms),
                      field("live_local_silence_ms", &T::live_local_silence_ms),
                      field("max_chunk_ms", &T::max_chunk_ms),
                      field("silence_ms", &T::silence_ms),
                      field("window_ms", &T::window_ms),
                      field("min_speech_ms", &T::min_speech_ms),
                      field("padding_ms", &T::padding_ms),
                      field("rms_floor", &T::rms_floor),
                      field("noise_multiplier", &T::noise_multiplier),
                      field("noise_rise", &T::noise_rise),
                      field("noise_fall", &T::noise_fall),
                      field("noise_floor_ratio", &T::noise_floor_ratio)};
  }
  bool operator==(const VadConfig&) const = default;
};

}  // namespace zc_core::config
