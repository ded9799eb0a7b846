#pragma once
// The archive's FLAC settings, shared by the whole-segment and the streaming encoders so that both
// write the same bytes for the same samples.
#include <FLAC/stream_encoder.h>

#include <cstddef>
#include <cstdint>

namespace zc_recorder {

inline constexpr unsigned kFlacBlockSize = 4096;
inline constexpr unsigned kFlacCompressionLevel = 5;  // libFLAC's default
// Samples converted per encoder call: small enough to stay in cache.
inline constexpr std::size_t kFlacConvertBlock = kFlacBlockSize * 8;

// Mono, `bits` at `sample_rate`, the archive's level and block size, no verification.
inline void configure_flac_encoder(FLAC__StreamEncoder* e, std::uint32_t sample_rate,
                                   std::uint16_t bits) {
  FLAC__stream_encoder_set_verify(e, false);
  FLAC__stream_encoder_set_channels(e, 1);
  FLAC__stream_encoder_set_bits_per_sample(e, bits);
  FLAC__stream_encoder_set_sample_rate(e, sample_rate);
  FLAC__stream_encoder_set_compression_level(e, kFlacCompressionLevel);
  FLAC__stream_encoder_set_blocksize(e, kFlacBlockSize);
}

}  // namespace zc_recorder
