/*
 * Turns mono float samples into a complete RIFF/WAVE image in memory, with 16-bit PCM behind a
 * plain header and other accepted depths behind an extensible one. The two one-call encoders run
 * through WavWriter, which keeps room for the header, appends PCM behind it and fills the header
 * in at finish(), once the sample count is final. wav_header() builds the same header alone for a
 * count given up front. Format validation and the length check come before any header is written,
 * because the arithmetic below relies on both.
 */
#include <array>
#include <cstring>
#include <limits>

#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"

namespace zc_audio {
namespace {

constexpr std::size_t kPlainHeader = 44;
// 12 bytes of RIFF/WAVE, 8 + 40 of fmt and 8 of data header; the plain form has 16 in place of 40,
// hence 44.
constexpr std::size_t kExtensibleHeader = 68;
// KSDATAFORMAT_SUBTYPE_PCM, as it is laid out in the file.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A little-endian cursor without a bounds check: the caller's buffer must hold all that is
// written.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* p) : p_(p) {}
  // Takes a four-character literal; its closing NUL is not copied.
  void tag(const char (&t)[5]) {
    std::memcpy(p_, t, 4);
    p_ += 4;
  }
  void u16(std::uint16_t v) {
    *p_++ = static_cast<std::uint8_t>(v);
    *p_++ = static_cast<std::uint8_t>(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(const std::uint8_t* b, std::size_t n) {
    std::memcpy(p_, b, n);
    p_ += n;
  }

 private:
  std::uint8_t* p_;
};

std::size_t header_size(const zc_core::RecordingFormat& format) {
  return format.bits_per_sample == 16 ? kPlainHeader : kExtensibleHeader;
}

// The most samples whose image keeps both 32-bit length fields true; a longer image would be
// written with wrapped lengths that readers take for a short file.
std::uint64_t sample_limit(const zc_core::RecordingFormat& format) {
  // The RIFF length counts everything after its own first 8 bytes, so the header takes part of the
  // range. At 16 bits: (4294967295 - 36) / 2 = 2147483629 samples. The format must be validated
  // before, since the depth is a divisor.
  return (std::numeric_limits<std::uint32_t>::max() - (header_size(format) - 8)) /
         (format.bits_per_sample / 8u);
}

void check_length(const zc_core::RecordingFormat& format, std::uint64_t samples) {
  if (samples > sample_limit(format))
    throw zc_core::Error("Audio is too long for a WAV file (more than 4 GiB)");
}

// Writes the header of `samples` samples in `format` at `p` (header_size(format) bytes).
void write_header(std::uint8_t* p, const zc_core::RecordingFormat& format, std::uint64_t samples) {
  const std::uint16_t bits = format.bits_per_sample;
  const std::uint32_t width = bits / 8u;
  // Loses nothing only because check_length() has already bounded the count.
  const auto data_len = static_cast<std::uint32_t>(samples * width);
  ByteWriter w(p);
  w.tag("RIFF");
  w.u32(static_cast<std::uint32_t>(header_size(format) - 8) + data_len);
  w.tag("WAVE");
  w.tag("fmt ");
  if (bits == 16) {
    w.u32(16);
    w.u16(1);
  } else {
    w.u32(40);
    w.u16(0xFFFE);
  }
  w.u16(1);
  w.u32(format.sample_rate);
  w.u32(format.sample_rate * width);
  w.u16(static_cast<std::uint16_t>(width));
  w.u16(bits);
  if (bits != 16) {
    // The extension's 22 bytes: 2 of valid bits, 4 of channel mask, 16 of sub-format.
    w.u16(22);
    w.u16(bits);
    w.u32(1);
    w.bytes(kPcmSubFormat.data(), kPcmSubFormat.size());
  }
  w.tag("data");
  w.u32(data_len);
}

}  // namespace

std::vector<std::uint8_t> wav_header(zc_core::RecordingFormat format, std::uint64_t samples) {
  format.validate();
  check_length(format, samples);
  std::vector<std::uint8_t> header(header_size(format));
  write_header(header.data(), format, samples);
  return header;
}

// `out` must have room for 2 bytes per sample at 16 bits, and 3 at any other depth.
void pcm_bytes(std::span<const float> samples, std::uint16_t bits, std::uint8_t* out) noexcept {
  if (bits == 16) {
    for (const float s : samples) {
      // Unsigned, so the shifts give two's complement bytes: -32768 becomes 00 80.
      const auto v = static_cast<std::uint32_t>(pcm_sample(16, s));
      out[0] = static_cast<std::uint8_t>(v);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out += 2;
    }
  } else {
    for (const float s : samples) {
      const auto v = static_cast<std::uint32_t>(pcm_sample(24, s));
      out[0] = static_cast<std::uint8_t>(v);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out[2] = static_cast<std::uint8_t>(v >> 16);
      out += 3;
    }
  }
}

std::vector<std::uint8_t> encode_wav(std::span<const float> samples) {
  return encode_wav_with_format(samples, zc_core::RecordingFormat{16000, 16});
}

std::vector<std::uint8_t> encode_wav_with_format(std::span<const float> samples,
                                                 zc_core::RecordingFormat format) {
  WavWriter writer(format, samples.size());
  writer.append(samples);
  return std::move(writer).finish();
}

WavWriter::WavWriter(zc_core::RecordingFormat format, std::uint64_t expected_samples)
    : format_(format) {
  format_.validate();
  width_ = format_.bits_per_sample / 8;
  header_ = header_size(format_);
  limit_ = sample_limit(format_);
  // Before the reserve, so that an excessive count ends in the length error and not in a huge
  // allocation.
  check(expected_samples);
  out_.reserve(header_ + expected_samples * width_);
  // Zeros hold the header's place until finish() writes over them.
  out_.resize(header_);
}

void WavWriter::check(std::uint64_t samples) const {
  check_length(format_, samples);
}

void WavWriter::append(std::span<const float> samples) {
  // Checks the new total before anything changes, so a refused block leaves the image as it was.
  check(samples_ + samples.size());
  const std::size_t at = out_.size();
  out_.resize(at + samples.size() * width_);
  pcm_bytes(samples, format_.bits_per_sample, out_.data() + at);
  samples_ += samples.size();
}

std::vector<std::uint8_t> WavWriter::finish() && {
  // Needs the final count, and the rvalue qualifier marks the writer as spent: its buffer is moved
  // out.
  write_header(out_.data(), format_, samples_);
  return std::move(out_);
}

}  // namespace zc_audio
