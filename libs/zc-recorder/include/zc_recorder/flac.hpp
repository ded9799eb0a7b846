#pragma once
// The archive's FLAC codec: standalone mono streams with a fixed block size of 4,096 samples at
// the encoder's default compression level. Pure functions.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zc_recorder {

// Samples decoded from one FLAC file, scaled to [-1, 1).
struct DecodedAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::vector<float> samples;
};

// One complete FLAC stream (STREAMINFO with the sample count and MD5) holding the samples as
// zc_audio::pcm_sample() integers. Throws zc_core::Error prefixed "flac config: " (settings
// rejected), "flac encode: " (encoding failed) or "flac write: " (serialising failed).
std::vector<std::uint8_t> encode_flac(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::uint16_t bits);

// Decodes the first channel of a FLAC file, at most the STREAMINFO sample count. Throws
// zc_core::Error when the file cannot be opened or decoded, when its rate or depth is not an
// accepted recording format (the format's validation messages), when a frame's depth or channel
// count differs from STREAMINFO's, or when the file holds more than a segment (kSegmentSeconds at
// its rate), whatever its STREAMINFO says.
DecodedAudio decode_flac(const std::filesystem::path& path);

// What an interrupted write left readable: the samples of the file's frames in order, up to the
// first damaged, truncated or out-of-place frame, at most a segment. No samples (rate 0) when
// STREAMINFO is missing or damaged or names another format than a recording's. Throws
// zc_core::Error only when the file cannot be opened.
DecodedAudio decode_flac_prefix(const std::filesystem::path& path);

}  // namespace zc_recorder
