/*
 * Checks both directions of the WAV code: the writer's images byte by byte, and the reader against
 * encoded audio and against images assembled by WavBuilder. The builder can produce what the
 * writer does not, such as several channels, float samples, false lengths and missing chunks. Many
 * decoding cases use 16 kHz, where no resampling takes place and results can be compared exactly;
 * the others compare against the resampler or check its output length. Failures are compared by
 * their message through error_of().
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zc_audio/resampler.hpp"
#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"

namespace {

using zc_audio::decode_wav_to_16k;
using zc_audio::encode_wav;
using zc_audio::encode_wav_with_format;
using Bytes = std::vector<std::uint8_t>;

// Reads little-endian without a bounds check, so tests assert the image's size first. The top byte
// is made unsigned before the shift, to keep bit 31 out of a signed int.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag(const Bytes& b, std::size_t at) {
  return {b.begin() + at, b.begin() + at + 4};
}

// Gives the message of a zc_core::Error, or a fixed text if nothing was thrown, so a missing error
// shows up as a readable mismatch. Other exceptions pass through.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const zc_core::Error& e) {
    return e.what();
  }
  return "(no error)";
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Builds a WAV image from raw chunks, for the reader's tests.
struct WavBuilder {
  Bytes out;
  // The RIFF length stays 0 however many chunks follow; the decoding tests thus also show that the
  // reader does not depend on it.
  WavBuilder() {
    const std::string head = "RIFF";
    out.assign(head.begin(), head.end());
    put32(out, 0);
    for (char c : std::string("WAVE")) out.push_back(static_cast<std::uint8_t>(c));
  }
  // `size` replaces the length in the chunk's header without changing the body, for images whose
  // stated length is false.
  void chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> size = {}) {
    out.insert(out.end(), id, id + 4);
    put32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
    out.insert(out.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets; the padding byte is not counted in the chunk's length.
    if (body.size() % 2) out.push_back(0);
  }
  void fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    // Bytes per frame, with each sample rounded up to whole bytes: 4 bits take 1 byte, 24 bits
    // take 3.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    chunk("fmt ", b);
  }
};

TEST(EncodeWav, EmptyAndShortImages) {
  const Bytes empty = encode_wav({});
  // An assertion, because the reads below index into the image.
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(tag(empty, 0), "RIFF");
  // The image less its first 8 bytes: 44 - 8. With three samples it is 50 - 8 = 42.
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(tag(empty, 8), "WAVE");
  EXPECT_EQ(tag(empty, 12), "fmt ");
  EXPECT_EQ(u32(empty, 16), 16u);
  EXPECT_EQ(u16(empty, 20), 1u);
  EXPECT_EQ(u16(empty, 22), 1u);
  EXPECT_EQ(u32(empty, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes.
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(u16(empty, 32), 2u);
  EXPECT_EQ(u16(empty, 34), 16u);
  EXPECT_EQ(tag(empty, 36), "data");
  EXPECT_EQ(u32(empty, 40), 0u);

  const Bytes three = encode_wav(std::vector<float>{1.0f, -1.0f, 0.5f});
  ASSERT_EQ(three.size(), 50u);
  EXPECT_EQ(u32(three, 4), 42u);
  EXPECT_EQ(u32(three, 40), 6u);
  EXPECT_EQ(static_cast<std::int16_t>(u16(three, 44)), 32767);
  EXPECT_EQ(static_cast<std::int16_t>(u16(three, 46)), -32768);
  EXPECT_EQ(static_cast<std::int16_t>(u16(three, 48)), 16384);
}

TEST(EncodeWav, ExtensibleHeaderAt24Bits) {
  const Bytes b = encode_wav_with_format(std::vector<float>{1.0f, -1.0f}, {48000, 24});
  ASSERT_EQ(b.size(), 68u + 6u);
  // 68 of header and 6 of data, less 8.
  EXPECT_EQ(u32(b, 4), 66u);
  EXPECT_EQ(u32(b, 16), 40u);
  EXPECT_EQ(u16(b, 20), 0xFFFEu);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 48000u);
  EXPECT_EQ(u32(b, 28), 144000u);
  EXPECT_EQ(u16(b, 32), 3u);
  EXPECT_EQ(u16(b, 34), 24u);
  EXPECT_EQ(u16(b, 36), 22u);
  EXPECT_EQ(u16(b, 38), 24u);
  EXPECT_EQ(u32(b, 40), 1u);
  const Bytes guid{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 60), guid);
  EXPECT_EQ(tag(b, 60), "data");
  EXPECT_EQ(u32(b, 64), 6u);
  // 8388607 is 7FFFFF and -8388608 is 800000, each stored with the lowest byte first.
  EXPECT_EQ(Bytes(b.begin() + 68, b.end()), (Bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
}

TEST(EncodeWav, RefusesUnsupportedFormats) {
  EXPECT_EQ(error_of([] {
              // Without samples, only the format can be the reason for the refusal.
              encode_wav_with_format({}, {22050, 16});
            }),
            "Unsupported recording sample rate");
  EXPECT_EQ(error_of([] {
              encode_wav_with_format({}, {48000, 32});
            }),
            "Unsupported recording bit depth");
}

// An image past the 32-bit length fields is refused before a byte is read; the samples live in a
// reserved, never-touched mapping so the test needs no real memory.
TEST(EncodeWav, RefusesImagesBeyondFourGiB) {
  const std::size_t count = (std::size_t{1} << 31);  // x 2 bytes = 4 GiB of data at 16 bits
  const std::size_t len = count * sizeof(float);
  // Readable only and without reserved swap, so the 8 GiB cost address space alone; a system that
  // refuses even that skips the test.
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 8 GiB of address space";
  const std::span<const float> huge(static_cast<const float*>(p), count);
  const std::string msg = "Audio is too long for a WAV file (more than 4 GiB)";
  // 2^31 samples are 19 more than the 16-bit limit of 2147483629.
  EXPECT_EQ(error_of([&] { encode_wav(huge); }), msg);
  // At 24 bits the limit is (2^32 - 1 - 60) / 3 samples.
  const std::size_t limit24 = (0xFFFFFFFFull - 60) / 3;
  // One sample past the limit, 1431655746, which still lies within the mapped 2^31.
  EXPECT_EQ(error_of([&] { encode_wav_with_format(huge.first(limit24 + 1), {48000, 24}); }), msg);
  munmap(p, len);
}

TEST(DecodeWav, RoundTripsTheWrittenFormats) {
  std::vector<float> in(4800);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.6f * std::sin(0.05f * i);
  const auto back16 = decode_wav_to_16k(encode_wav(in));
  ASSERT_EQ(back16.size(), in.size());
  // Truncation to 16 bits loses less than one step of 1/32768. The peak of 0.6 keeps clipping out
  // of the comparison.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back16[i], in[i], 1.0f / 32768) << i;

  // At 48 kHz the reader must give what the resampler gives for the quantised samples.
  std::vector<float> quantised(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Repeats the writer's quantisation and the reader's scaling. A 24-bit value fits a float's
    // significand exactly, so the comparison below can demand equality.
    quantised[i] = static_cast<float>(zc_audio::pcm_sample(24, in[i])) / 8388608.0f;
  }
  EXPECT_EQ(decode_wav_to_16k(encode_wav_with_format(in, {48000, 24})),
            zc_audio::resample_to_16k(quantised, 48000));
}

TEST(DecodeWav, MixesChannelsToMono) {
  // Stereo 44.1 kHz 16-bit with channels +0.5 and -0.5: silence.
  WavBuilder w;
  w.fmt(1, 2, 44100, 16);
  Bytes data;
  // One second of frames, each averaging (0.5 - 0.5) / 2 = 0, so 16000 silent samples must come
  // out.
  for (int i = 0; i < 44100; ++i) {
    for (std::int16_t v : {std::int16_t{16384}, std::int16_t{-16384}}) {
      data.push_back(static_cast<std::uint8_t>(v));
      data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  w.chunk("data", data);
  const auto out = decode_wav_to_16k(w.out);
  EXPECT_EQ(out.size(), 16000u);
  EXPECT_TRUE(zc_audio::is_all_zero(out));

  // Three channels at 16 kHz with a trailing half frame: (a + b + c) / 3, the last over 3 too.
  WavBuilder t;
  t.fmt(1, 3, 16000, 16);
  Bytes d3;
  // Seven values make two whole frames and one lone sample. The sums are 8700, 9000 and 2400; the
  // channels missing from the last frame count as zero.
  for (std::int16_t v :
       {std::int16_t{3000}, std::int16_t{6000}, std::int16_t{-300}, std::int16_t{9000},
        std::int16_t{0}, std::int16_t{0}, std::int16_t{2400}}) {
    d3.push_back(static_cast<std::uint8_t>(v));
    d3.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  t.chunk("data", d3);
  const auto mixed = decode_wav_to_16k(t.out);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_FLOAT_EQ(mixed[0], 8700.0f / 32768 / 3);
  EXPECT_FLOAT_EQ(mixed[1], 9000.0f / 32768 / 3);
  EXPECT_FLOAT_EQ(mixed[2], 2400.0f / 32768 / 3);
}

TEST(DecodeWav, ReadsOtherSampleFormats) {
  // Each row fixes a format's scale: 8-bit samples are centred on 128 and divided by 128, so 0x00
  // is -1 and 0xFF is 127/128. 24-bit ones are signed and divided by 2^23, 32-bit integers by
  // 2^31, and floats are taken as they are.
  const struct {
    const char* name;
    std::uint16_t tag, bits;
    Bytes data;
    std::vector<float> expected;
  } cases[] = {
      {"8-bit unsigned", 1, 8, {0x00, 0x80, 0xFF}, {-1.0f, 0.0f, 127.0f / 128}},
      {"24-bit", 1, 24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0}, {8388607.0f / 8388608, -0.5f}},
      {"32-bit int", 1, 32, {0x00, 0x00, 0x00, 0x40}, {0.5f}},
      {"32-bit float", 3, 32, {0x00, 0x00, 0x40, 0xBF}, {-0.75f}},
  };
  for (const auto& c : cases) {
    WavBuilder w;
    w.fmt(c.tag, 1, 16000, c.bits);
    w.chunk("data", c.data);
    EXPECT_EQ(decode_wav_to_16k(w.out), c.expected) << c.name;
  }
}

TEST(DecodeWav, SkipsOtherChunksAndToleratesStreamedLengths) {
  WavBuilder w;
  w.chunk("LIST", Bytes{'a', 'b', 'c'});  // odd length: padded to an even boundary
  w.fmt(1, 1, 16000, 16);
  // The stated length is far beyond the four bytes present, as in a stream whose length was
  // unknown when its header was written. The reader must take what is there: 0x4000 is 16384 /
  // 32768 = 0.5.
  w.chunk("data", Bytes{0x00, 0x40, 0x00, 0xC0}, 0xFFFFFFFFu);
  EXPECT_EQ(decode_wav_to_16k(w.out), (std::vector<float>{0.5f, -0.5f}));
  // The extensible header of our own 24-bit writer is read back as well.
  EXPECT_EQ(decode_wav_to_16k(encode_wav_with_format(std::vector<float>{0.5f}, {16000, 24})),
            std::vector<float>{0.5f});
}

TEST(DecodeWav, RefusesWhatItCannotRead) {
  WavBuilder no_data;
  no_data.fmt(1, 1, 16000, 16);
  WavBuilder no_fmt;
  no_fmt.chunk("data", Bytes{0, 0});
  WavBuilder adpcm;
  // The fmt and data chunks are both present and well formed here, so the refusal can come only
  // from the format tag and depth; the 64-bit float image works the same way.
  adpcm.fmt(2, 1, 16000, 4);
  adpcm.chunk("data", Bytes{0, 0});
  WavBuilder double_float;
  double_float.fmt(3, 1, 16000, 64);
  double_float.chunk("data", Bytes(8, 0));
  WavBuilder no_channels;
  no_channels.fmt(1, 0, 16000, 16);
  no_channels.chunk("data", Bytes{0, 0});
  // A tiny rate would make a small file decode to gigabytes: 2 KB at 1 Hz gives 16 million samples.
  const auto at_rate = [](std::uint32_t rate) {
    WavBuilder w;
    w.fmt(1, 1, rate, 16);
    w.chunk("data", Bytes(2048, 0));
    return w.out;
  };
  WavBuilder short_fmt;
  // Ten bytes, where the builder's normal fmt chunk has 16. There is no data chunk either, so the
  // expected message also shows that the short fmt chunk is reported first.
  short_fmt.chunk("fmt ", Bytes(10, 0));
  const struct {
    const char* name;
    Bytes image;
    std::string message;
  } cases[] = {
      {"empty", {}, "Invalid WAV file: missing RIFF/WAVE header"},
      {"not RIFF", Bytes(44, 'x'), "Invalid WAV file: missing RIFF/WAVE header"},
      {"no data", no_data.out, "Invalid WAV file: no data chunk"},
      {"no fmt", no_fmt.out, "Invalid WAV file: no fmt chunk"},
      {"short fmt", short_fmt.out, "Invalid WAV file: fmt chunk too short"},
      {"adpcm", adpcm.out, "Unsupported WAV format"},
      {"64-bit float", double_float.out, "Unsupported WAV format"},
      {"no channels", no_channels.out, "Invalid WAV file: no channels"},
      {"zero rate", at_rate(0), "Unsupported sample rate: 0 Hz"},
      {"1 Hz", at_rate(1), "Unsupported sample rate: 1 Hz"},
      {"7,999 Hz", at_rate(7999), "Unsupported sample rate: 7999 Hz"},
  };
  // The 44-byte image of 'x' is as long as a plain header, so its content and not its length must
  // be what is refused. The rates 0, 1 and 7999 differ from the accepted 8000 below only in the
  // rate.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { decode_wav_to_16k(c.image); }), c.message) << c.name;
  }
  // The lowest accepted rate: 2048 bytes are 1024 samples, and 8 to 16 kHz doubles them.
  EXPECT_EQ(decode_wav_to_16k(at_rate(8000)).size(), 2048u);  // 1,024 samples, doubled
}

// One NaN or infinity in an uploaded float file would spread through the resampler over a whole
// unit and make the rest of the pipeline deaf; such samples are read as silence.
TEST(DecodeWav, NonFiniteFloatSamplesReadAsSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto float_wav = [](std::uint16_t channels, std::uint32_t rate,
                            const std::vector<float>& samples) {
    WavBuilder w;
    w.fmt(3, channels, rate, 32);
    Bytes data;
    for (float f : samples) {
      std::uint32_t raw;
      // Copies the float's bits unchanged, so NaN and the infinities reach the image as they are.
      std::memcpy(&raw, &f, sizeof raw);
      put32(data, raw);
    }
    w.chunk("data", data);
    return w.out;
  };
  std::vector<float> clean(4800);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 0.5f * std::sin(0.05f * i);
  std::vector<float> bad = clean;
  // `bad` was copied before this, so the two signals differ only at these three places: zero here,
  // not finite there. Decoding must then give identical output.
  for (const std::size_t at : {1000, 2000, 3000}) clean[at] = 0.0f;
  bad[1000] = nan;
  bad[2000] = inf;
  bad[3000] = -inf;
  // 48 kHz sends the samples through the resampler, so a NaN let through would spread to its
  // neighbours and not stay at one index.
  const auto out = decode_wav_to_16k(float_wav(1, 48000, bad));
  EXPECT_EQ(out, decode_wav_to_16k(float_wav(1, 48000, clean)));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));

  // Only the bad sample of a frame is silenced; its other channel is kept. Finite samples whose
  // mix overflows are silenced as well.
  const auto mixed = decode_wav_to_16k(
      float_wav(2, 16000, {nan, 0.5f, 0.25f, inf, -inf, nan, 3e38f, 3e38f, 0.75f, 0.25f}));
  // Frame by frame: (0 + 0.5) / 2 = 0.25, (0.25 + 0) / 2 = 0.125, two bad samples give 0, 3e38 +
  // 3e38 exceeds float's range and gives 0, and (0.75 + 0.25) / 2 = 0.5.
  EXPECT_EQ(mixed, (std::vector<float>{0.25f, 0.125f, 0.0f, 0.0f, 0.5f}));
}

}  // namespace
