#include "zc_recorder/flac.hpp"

#include <fstream>
#include <optional>
#include <string>

#include "archive_fixture.hpp"

namespace {

using namespace archive_test;
using zc_recorder::decode_flac;
using zc_recorder::encode_flac;

using FlacTest = TempDirTest;

TEST_F(FlacTest, RoundTripsAndIsReadableByTheFlacTool) {
  for (std::uint16_t bits : {16, 24}) {
    const auto audio = test_signal(10000, 32000);
    const auto bytes = encode_flac(audio, 32000, bits);
    const fs::path p = root_ / ("t" + std::to_string(bits) + ".flac");
    write_bytes(p, bytes);
    EXPECT_EQ(std::system(("flac -t -s '" + p.string() + "'").c_str()), 0);
    const auto back = decode_flac(p);
    EXPECT_EQ(back.sample_rate, 32000u);
    EXPECT_EQ(back.bits, bits);
    EXPECT_TRUE(back.samples == quantised(audio, bits)) << bits;
  }
  // Out-of-range input is clamped, not wrapped.
  const auto bytes = encode_flac(std::vector<float>{2.0f, -2.0f, 1.0f}, 16000, 16);
  write_bytes(root_ / "clamp.flac", bytes);
  EXPECT_EQ(decode_flac(root_ / "clamp.flac").samples,
            (std::vector<float>{32767.0f / 32768, -1.0f, 32767.0f / 32768}));
  // An empty stream is valid.
  write_bytes(root_ / "empty.flac", encode_flac({}, 16000, 16));
  EXPECT_TRUE(decode_flac(root_ / "empty.flac").samples.empty());
}

TEST_F(FlacTest, EncoderErrorsCarryTheirPrefix) {
  EXPECT_EQ(
      error_of([] { encode_flac(std::vector<float>{0.1f}, 16000, 40); }).rfind("flac config: ", 0),
      0u);
  EXPECT_EQ(
      error_of([] { encode_flac(std::vector<float>{0.1f}, 0, 16); }).rfind("flac config: ", 0), 0u);
}

TEST_F(FlacTest, DecoderRefusesBadFiles) {
  write_bytes(root_ / "rate.flac", encode_flac(test_signal(100, 22050), 22050, 16));
  write_bytes(root_ / "depth.flac", encode_flac(test_signal(100, 16000), 16000, 20));
  { std::ofstream(root_ / "text.flac") << "this is not a flac stream at all"; }
  auto damaged = encode_flac(test_signal(16000 * 5, 16000), 16000, 16);
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] ^= 0x5A;
  write_bytes(root_ / "damaged.flac", damaged);

  EXPECT_EQ(error_of([&] { decode_flac(root_ / "rate.flac"); }),
            "Unsupported recording sample rate");
  EXPECT_EQ(error_of([&] { decode_flac(root_ / "depth.flac"); }),
            "Unsupported recording bit depth");
  for (const char* name : {"text.flac", "damaged.flac", "missing.flac"}) {
    EXPECT_NE(error_of([&] { decode_flac(root_ / name); }), "(no error)") << name;
  }
}

// Rewrites fields of the STREAMINFO block that opens every stream the encoder writes: bytes 18 to
// 25 hold, big-endian, rate (20 bits), channels - 1 (3), bits - 1 (5) and the sample total (36).
// Metadata carries no checksum, so the result is a well-formed file that lies about its audio.
struct StreamInfoEdit {
  std::optional<unsigned> channels = {};
  std::optional<unsigned> bits = {};
  std::optional<std::uint64_t> total = {};
};
std::vector<std::uint8_t> with_streaminfo(std::vector<std::uint8_t> b, StreamInfoEdit e) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[18 + i];
  const auto set = [&](int shift, int width, std::uint64_t x) {
    const std::uint64_t mask = ((std::uint64_t{1} << width) - 1) << shift;
    v = (v & ~mask) | ((x << shift) & mask);
  };
  if (e.channels) set(41, 3, *e.channels - 1);
  if (e.bits) set(36, 5, *e.bits - 1);
  if (e.total) set(0, 36, *e.total);
  for (int i = 7; i >= 0; --i, v >>= 8) b[18 + i] = static_cast<std::uint8_t>(v);
  return b;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Frames of another depth than STREAMINFO's would be scaled wrongly: 24-bit frames read as 16-bit
// give samples up to 256 times full scale.
TEST_F(FlacTest, RefusesFramesThatDisagreeWithStreamInfo) {
  const auto audio = test_signal(10000, 16000);
  const struct {
    const char* name;
    std::uint16_t bits;
    StreamInfoEdit edit;
  } cases[] = {
      {"24-bit frames, 16-bit header", 24, {.bits = 16}},
      {"16-bit frames, 24-bit header", 16, {.bits = 24}},
      {"mono frames, stereo header", 16, {.channels = 2}},
  };
  for (const auto& c : cases) {
    const fs::path p = root_ / "edited.flac";
    write_bytes(p, with_streaminfo(encode_flac(audio, 16000, c.bits), c.edit));
    const std::string error = error_of([&] { decode_flac(p); });
    EXPECT_TRUE(ends_with(error, ": frame format differs from STREAMINFO"))
        << c.name << ": " << error;
  }
}

// No segment the writer makes is longer than 60 s; a file that decodes past that, whatever its
// STREAMINFO says, is refused before it can fill memory.
TEST_F(FlacTest, RefusesMoreAudioThanASegment) {
  const std::vector<float> minute(16000 * 60, 0.0f);
  write_bytes(root_ / "minute.flac", encode_flac(minute, 16000, 16));
  EXPECT_EQ(decode_flac(root_ / "minute.flac").samples.size(), minute.size());

  std::vector<float> longer = minute;
  longer.push_back(0.0f);
  const auto bytes = encode_flac(longer, 16000, 16);
  const struct {
    const char* name;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"true total", bytes},
      {"unknown total", with_streaminfo(bytes, {.total = 0})},
      {"total of 2^36 - 1", with_streaminfo(bytes, {.total = (std::uint64_t{1} << 36) - 1})},
  };
  for (const auto& c : cases) {
    write_bytes(root_ / "long.flac", c.image);
    const std::string error = error_of([&] { decode_flac(root_ / "long.flac"); });
    EXPECT_TRUE(ends_with(error, ": longer than an archive segment")) << c.name << ": " << error;
  }
}

}  // namespace
