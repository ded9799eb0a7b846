#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zc_audio/resampler.hpp"
#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"

namespace zc_audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Below this the conversion to 16 kHz multiplies the data: a 2 KB file declaring 1 Hz would decode
// to 16 million samples.
constexpr std::uint32_t kMinRate = 8000;
// The sub-format GUID after its leading format tag: 0000-0010-8000-00aa00389b71.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(u16_at(p)) | (static_cast<std::uint32_t>(u16_at(p + 2)) << 16);
}

[[noreturn]] void invalid(std::string_view what) {
  throw zc_core::Error(fmt::format("Invalid WAV file: {}", what));
}

struct WavFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

WavFormat parse_fmt(std::span<const std::uint8_t> body) {
  if (body.size() < 16) invalid("fmt chunk too short");
  WavFormat f;
  f.tag = u16_at(&body[0]);
  f.channels = u16_at(&body[2]);
  f.rate = u32_at(&body[4]);
  f.block_align = u16_at(&body[12]);
  f.bits = u16_at(&body[14]);
  if (f.tag == kFormatExtensible) {
    if (body.size() < 40) invalid("extensible fmt chunk too short");
    if (std::memcmp(&body[26], kGuidTail, sizeof kGuidTail) != 0) {
      throw zc_core::Error("Unsupported WAV format");
    }
    f.tag = u16_at(&body[24]);
  }
  return f;
}

// One sample of `width` bytes at p, scaled to [-1, 1).
float sample_at(const std::uint8_t* p, std::size_t width, bool is_float) {
  switch (width) {
    case 1:
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;  // 8-bit WAV is unsigned
    case 2:
      return static_cast<float>(static_cast<std::int16_t>(u16_at(p))) / 32768.0f;
    case 3: {
      const std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                       (static_cast<std::uint32_t>(p[1]) << 16) |
                                                       (static_cast<std::uint32_t>(p[2]) << 24)) >>
                             8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: {
      const std::uint32_t raw = u32_at(p);
      if (is_float) {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        // One NaN or infinity would spread through the resampler and every level computed later.
        return std::isfinite(f) ? f : 0.0f;
      }
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
    }
  }
}

}  // namespace

std::vector<float> decode_wav_to_16k(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    invalid("missing RIFF/WAVE header");
  }
  std::optional<WavFormat> format;
  std::optional<std::span<const std::uint8_t>> data;
  std::uint64_t off = 12;
  while (off + 8 <= bytes.size() && !(format && data)) {
    const std::uint8_t* head = bytes.data() + off;
    const std::uint64_t size = u32_at(head + 4);
    const std::uint64_t avail = bytes.size() - off - 8;
    // A streamed file may carry a placeholder length; the data then runs to the end of the image.
    const auto body = bytes.subspan(static_cast<std::size_t>(off + 8),
                                    static_cast<std::size_t>(std::min(size, avail)));
    if (std::memcmp(head, "fmt ", 4) == 0) {
      format = parse_fmt(body);
    } else if (std::memcmp(head, "data", 4) == 0) {
      data = body;
    }
    off += 8 + size + (size & 1);
  }
  if (!format) invalid("no fmt chunk");
  if (!data) invalid("no data chunk");
  const WavFormat& f = *format;
  if (f.channels == 0) invalid("no channels");
  const bool is_float = f.tag == kFormatFloat;
  if (!(f.tag == kFormatPcm && f.bits >= 8 && f.bits <= 32) && !(is_float && f.bits == 32)) {
    throw zc_core::Error("Unsupported WAV format");
  }
  // Samples narrower than their container are stored left-aligned in it, so the container width
  // decides both the stride and the scale.
  const std::size_t width = (f.bits + 7u) / 8u;
  if (f.block_align != width * f.channels) invalid("block size does not match the format");
  if (f.rate < kMinRate)
    throw zc_core::Error(fmt::format("Unsupported sample rate: {} Hz", f.rate));

  const std::size_t count = data->size() / width;
  const std::size_t channels = f.channels;
  std::vector<float> mono((count + channels - 1) / channels);
  const std::uint8_t* p = data->data();
  if (channels == 1) {
    for (std::size_t i = 0; i < count; ++i) mono[i] = sample_at(p + i * width, width, is_float);
  } else {
    // A trailing incomplete frame is still divided by the full channel count.
    for (std::size_t i = 0; i < count; ++i) {
      mono[i / channels] += sample_at(p + i * width, width, is_float);
    }
    const auto n = static_cast<float>(channels);
    for (float& s : mono) s /= n;
    // Finite float samples near the type's limit can still sum to infinity.
    if (is_float) zero_non_finite(mono);
  }
  return resample_to_16k(mono, f.rate);
}

}  // namespace zc_audio
