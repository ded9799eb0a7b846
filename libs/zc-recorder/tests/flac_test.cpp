#include "zc_recorder/flac.hpp"

#include <fstream>

#include "archive_fixture.hpp"

namespace {

using namespace archive_test;
using zc_recorder::decode_flac;
using zc_recorder::encode_flac;

using FlacTest = TempDirTest;

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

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

}  // namespace
