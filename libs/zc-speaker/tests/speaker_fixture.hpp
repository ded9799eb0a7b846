#pragma once
// What the speaker tests share: the generated stand-in models, temporary folders and speech from
// espeak-ng.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zc_audio/wav.hpp"

namespace zc_speaker::testing {

namespace fs = std::filesystem;

// A file written by tests/support/make_speaker_models.py (the ctest fixture zc_speaker_models).
inline fs::path model_file(const std::string& name) {
  return fs::path(ZC_SPEAKER_MODELS_DIR) / name;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<float> read_f32(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zc-speaker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline bool have_espeak() {
  return std::system("command -v espeak-ng >/dev/null 2>&1") == 0;
}

// `text` spoken by the espeak-ng voice `voice`, as 16 kHz samples.
inline std::vector<float> speak(const std::string& voice, const std::string& text) {
  TempDir dir;
  const fs::path wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + text + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
  const std::string bytes = read_bytes(wav);
  return zc_audio::decode_wav_to_16k(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zc_speaker::testing
