#pragma once
// WAV images in memory: the 16/24-bit mono files the system writes (transcription bodies, exports,
// voice samples) and the integer or float files it reads (uploads, voice files). Pure functions.
#include <cstdint>
#include <span>
#include <vector>

#include "zc_core/sources.hpp"

namespace zc_audio {

// A 16,000 Hz 16-bit mono WAV image (the body of every transcription request).
std::vector<std::uint8_t> encode_wav(std::span<const float> samples);

// A mono integer-PCM WAV image in `format`: the 44-byte canonical header at 16 bits, the 68-byte
// extensible header at 24 bits, then each sample's pcm_sample() in little-endian bytes.
// Throws the format's validation error, or zc_core::Error when the image would not fit the 32-bit
// length fields of a WAV header (more than 4 GiB).
std::vector<std::uint8_t> encode_wav_with_format(std::span<const float> samples,
                                                 zc_core::RecordingFormat format);

// The header of encode_wav_with_format's image for `samples` samples in `format`, for a caller
// that sends the samples after it (pcm_bytes()) without holding the image. Throws as
// encode_wav_with_format.
std::vector<std::uint8_t> wav_header(zc_core::RecordingFormat format, std::uint64_t samples);

// Writes the samples' pcm_sample() values at `bits` (16 or 24) as little-endian bytes to `out`,
// which holds samples.size() * bits / 8 bytes: the data of a WAV image.
void pcm_bytes(std::span<const float> samples, std::uint16_t bits, std::uint8_t* out) noexcept;

// A WAV image like encode_wav_with_format's, built from samples appended in pieces, so that a long
// image never needs all its samples as floats at once. Owned by one caller.
class WavWriter {
 public:
  // Reserves room for about `expected_samples`. Throws the format's validation error, or
  // zc_core::Error when that many samples would not fit a WAV file (more than 4 GiB).
  WavWriter(zc_core::RecordingFormat format, std::uint64_t expected_samples);
  // Appends the samples' pcm_sample() bytes; throws the 4 GiB error (nothing appended) when the
  // image would grow past it.
  void append(std::span<const float> samples);
  std::uint64_t samples() const { return samples_; }
  // The image with the header for every appended sample.
  std::vector<std::uint8_t> finish() &&;

 private:
  void check(std::uint64_t samples) const;

  zc_core::RecordingFormat format_;
  std::size_t width_ = 2;
  std::size_t header_ = 44;
  std::uint64_t limit_ = 0;
  std::uint64_t samples_ = 0;
  std::vector<std::uint8_t> out_;
};

// Any WAV image (integer PCM of 8 to 32 bits or 32-bit float, plain or extensible header, any
// channel count, 8,000 Hz or more) mixed to mono and resampled to 16,000 Hz. NaN and infinite
// float samples are read as 0. Throws zc_core::Error on an image it cannot read (the message says
// where, never what bytes), "Unsupported sample rate: N Hz" below 8,000 Hz, or an error for a rate
// it cannot convert.
std::vector<float> decode_wav_to_16k(std::span<const std::uint8_t> bytes);

}  // namespace zc_audio
