#pragma once
// Conversions and measures of mono f32 samples (nominal range -1 to 1). Pure functions.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zc_audio {

// Replaces every NaN or infinite sample by 0, in place. Called wherever audio enters from outside
// (decoded files, capture, streamed tab audio), so one bad sample cannot poison a level, a filter
// state or the chunker's noise floor. Returns how many samples it replaced.
std::size_t zero_non_finite(std::span<float> samples) noexcept;

// Integer PCM value of x at a bit depth (1 to 32): trunc(x x 2^(bits-1)) clamped to the signed
// range of that depth; NaN and infinities give 0. Used for WAV and FLAC samples (1.0 at 16 bits is
// 32767).
std::int32_t pcm_sample(std::uint16_t bits, float x);

// 16-bit value for the voice assistant's PCM stream: x clamped to [-1, 1] times 32767, truncated;
// results lie in [-32767, 32767]. NaN and infinities give 0.
std::int16_t f32_to_i16(float x);

// Level in decibels: 20 log10 of the RMS (summed in double precision); -120 for no samples or an
// RMS at or below 1e-6.
float rms_db(std::span<const float> samples);

// True when every sample's magnitude is below 1e-7 (also for no samples).
bool is_all_zero(std::span<const float> samples);

}  // namespace zc_audio
