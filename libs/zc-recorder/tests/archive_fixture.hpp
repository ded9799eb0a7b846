/*
 * Gives each test its own folder, repeatable audio and ways to inspect files without the archive
 * code. TempDirTest creates root_ before a test and deletes it afterwards, so a fixture that
 * overrides SetUp must call this one before using root_. test_signal makes the input and quantised
 * predicts what the archive returns for it, which lets tests compare samples for equality instead
 * of closeness.
 */
#pragma once
// Temporary folders and generated audio for the archive tests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zc_audio/samples.hpp"
#include "zc_core/error.hpp"

namespace archive_test {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and root_ is taken
    // from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zc-recorder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// A tone with a little noise: compresses like real audio, and every sample differs.
inline std::vector<float> test_signal(std::size_t n, std::uint32_t rate, unsigned seed = 1) {
  // A fixed seed gives the same samples on each run; different seeds give different noise.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo keeps the sine's argument small, where float is still precise. A second holds 440
    // whole periods, so the tone has no jump where i % rate returns to 0.
    v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i % rate) /
                           static_cast<float>(rate)) +
           noise(rng);
  }
  return v;
}

// What a sample reads back as after the archive's integer conversion.
inline std::vector<float> quantised(const std::vector<float>& in, std::uint16_t bits) {
  std::vector<float> out(in.size());
  // Full scale is 2^(bits-1): at 16 bits 32768, so the integer 16384 reads back as 0.5.
  const float scale = std::ldexp(1.0f, bits - 1);
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<float>(zc_audio::pcm_sample(bits, in[i])) / scale;
  }
  return out;
}

inline std::string file_sha256(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The extra parentheses stop this from being parsed as a function declaration.
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* k = "0123456789abcdef";
    hex += k[md[i] >> 4];
    hex += k[md[i] & 15];
  }
  return hex;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The flac command's verdict on a file.
inline bool flac_tool_accepts(const fs::path& p) {
  // Also false where the flac command is not installed, as the shell then exits with a non-zero
  // status.
  return std::system(("flac -t -s '" + p.string() + "' 2>/dev/null").c_str()) == 0;
}

// Returns the message of a zc_core::Error, or a fixed text when f returns normally, so one
// comparison covers both. Other exceptions pass through and fail the test.
inline std::string error_of(auto&& f) {
  try {
    f();
  } catch (const zc_core::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace archive_test
