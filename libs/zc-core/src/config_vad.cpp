/*
 * Checks voice detection settings and throws Error at the first one that does not fit. The live
 * and the chunk limits go through the same pair check, each with its own silence duration but
 * sharing the window, speech and padding values.
 */
#include <cmath>
#include <string>

#include "zc_core/config/vad.hpp"
#include "zc_core/error.hpp"

namespace zc_core::config {

namespace {

void check_pair(const VadConfig& v, const char* name, std::int64_t longest, std::int64_t silence) {
  // With a window of 30 ms, for example, `longest` must be from 60 to 30000.
  if (longest < 2 * v.window_ms || longest > 30000)
    throw Error(std::string("vad.") + name +
                " must span at least two windows and be at most 30000 ms");
  if (silence < v.window_ms || silence > longest)
    throw Error(std::string("vad silence duration must be between window_ms and ") + name);
  // min_speech_ms + padding_ms <= longest, without forming the sum.
  if (!(v.min_speech_ms > 0 && v.padding_ms >= 0 && v.min_speech_ms <= longest &&
        v.padding_ms <= longest - v.min_speech_ms))
    throw Error(std::string("vad.") + name + " must fit min_speech_ms and padding_ms");
}

// Written so that NaN fails: every comparison with it is false.
bool unit_weight(float x) {
  return x > 0 && x <= 1;
}

}  // namespace

void VadConfig::validate() const {
  // This comes first because check_pair doubles window_ms and measures the other durations against
  // it.
  if (window_ms < 1 || window_ms > 100) throw Error("vad.window_ms must be 1–100 ms");
  check_pair(*this, "live_local_max_ms", live_local_max_ms, live_local_silence_ms);
  check_pair(*this, "max_chunk_ms", max_chunk_ms, silence_ms);
  if (!(rms_floor > 0 && rms_floor < 1)) throw Error("vad.rms_floor must be between 0 and 1");
  // The comparison already fails for NaN; isfinite is there to refuse infinity.
  if (!(noise_multiplier >= 1 && std::isfinite(noise_multiplier)))
    throw Error("vad.noise_multiplier must be at least 1");
  if (!unit_weight(noise_rise) || !unit_weight(noise_fall) || !unit_weight(noise_floor_ratio))
    throw Error("vad noise weights and floor ratio must be in (0, 1]");
}

}  // namespace zc_core::config
