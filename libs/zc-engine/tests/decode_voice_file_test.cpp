// Reading a picked audio file for enrolment: formats the decoders accept, mixing to mono, the
// 20 s cap, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "zc_core/error.hpp"
#include "zc_engine/speakers/audio_file.hpp"
#include "zc_test/error_text.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::speakers::enrollment {
namespace {

namespace fs = std::filesystem;

double rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double{x} * x;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// A file as a decoder would report it: its format and a constant signal, or a read failure.
class FakeFile final : public AudioFile {
 public:
  FakeFile(double rate, int channels, std::size_t frames, bool fail)
      : rate_(rate), channels_(channels), left_(frames), fail_(fail) {}
  double sample_rate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::size_t read(std::span<float> out, std::size_t frames) override {
    if (fail_) throw std::runtime_error("bad frame");
    const std::size_t n = std::min(frames, left_);
    std::fill_n(out.begin(), n * static_cast<std::size_t>(channels_), 0.25f);
    left_ -= n;
    return n;
  }

 private:
  double rate_;
  int channels_;
  std::size_t left_;
  bool fail_;
};

class FakeDecoder final : public AudioFileDecoder {
 public:
  FakeDecoder(double rate, int channels, bool fail = false)
      : rate_(rate), channels_(channels), fail_(fail) {}
  std::unique_ptr<AudioFile> open(const fs::path&) const override {
    return std::make_unique<FakeFile>(rate_, channels_, static_cast<std::size_t>(rate_), fail_);
  }

 private:
  double rate_;
  int channels_;
  bool fail_;
};

TEST(DecodeVoiceFile, FormatLimits) {
  struct Case {
    double rate;
    int channels;
    bool fail_reads;
    std::string error;  // empty: one second of 16 kHz audio
  };
  const std::vector<Case> cases = {
      {16000, 1, false, ""},
      {8000, 32, false, ""},
      {384000, 2, false, ""},
      {7999.5, 1, false, ""},  // rounds to 8000
      {16000, 0, false, "Unsupported audio format"},
      {16000, 33, false, "Unsupported audio format"},
      {7999, 1, false, "Unsupported audio format"},
      {384001, 1, false, "Unsupported audio format"},
      {16000, 1, true, "Could not decode audio file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    FakeDecoder decoder(c.rate, c.channels, c.fail_reads);
    std::vector<float> out;
    const std::string error = zc_test::error_text([&] { out = decode_voice_file("/any/file.wav", decoder); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_NEAR(static_cast<double>(out.size()), 16000, 16);
      EXPECT_NEAR(out[out.size() / 2], 0.25f, 1e-3);  // the channel average, not the sum
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(DecodeVoiceFile, RealFiles) {
  zc_test::TempDir dir("zc-voice-file");
  // Left channel a tone, right channel the same tone inverted: the average is silence.
  const fs::path cancelling = dir.path() / "cancelling.flac";
  ASSERT_EQ(zc_test::run_program({"sox", "-n", "-r", "44100", "-c", "2", cancelling.string(),
                                  "synth", "3", "sine", "440", "remix", "1", "1i"}),
            0);
  // Ogg Vorbis at 44.1 kHz in stereo, 30 s long: only 20 s are read.
  const fs::path long_ogg = dir.path() / "long.ogg";
  ASSERT_EQ(zc_test::run_program({"sox", "-n", "-r", "44100", "-c", "2", long_ogg.string(),
                                  "synth", "30", "sine", "440", "gain", "-6"}),
            0);
  const fs::path text = dir.path() / "notes.txt";
  std::ofstream(text) << "not audio";

  const auto silent = decode_voice_file(cancelling.string());
  EXPECT_NEAR(static_cast<double>(silent.size()), 3 * 16000, 16);
  EXPECT_LT(rms(silent), 1e-3);

  const auto ogg = decode_voice_file(long_ogg.string());
  EXPECT_NEAR(static_cast<double>(ogg.size()), 20 * 16000, 16);
  EXPECT_NEAR(rms(ogg), 0.5 / std::sqrt(2.0), 0.02);

  // AAC, in an M4A file and as a bare ADTS stream: not for libsndfile, read through FFmpeg.
  struct Compressed {
    std::string file;
    std::string rate;
    std::string channels;
  };
  for (const auto& c :
       std::vector<Compressed>{{"tone.m4a", "44100", "2"}, {"tone.aac", "48000", "1"}}) {
    SCOPED_TRACE(c.file);
    const fs::path tone = dir.path() / (c.file + ".wav");
    const fs::path file = dir.path() / c.file;
    ASSERT_EQ(zc_test::run_program({"sox", "-n", "-r", c.rate, "-c", c.channels, tone.string(),
                                    "synth", "3", "sine", "440", "gain", "-6"}),
              0);
    ASSERT_EQ(zc_test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                    tone.string(), "-c:a", "aac", "-b:a", "96k", file.string()}),
              0);
    EXPECT_EQ(sndfile_decoder().open(file), nullptr);
    const auto decoded = decode_voice_file(file.string());
    // The encoder's priming and padding add a few hundredths of a second at most.
    EXPECT_NEAR(static_cast<double>(decoded.size()), 3 * 16000, 1600);
    EXPECT_NEAR(rms(decoded), 0.5 / std::sqrt(2.0), 0.02);
  }

  // A playlist naming a file that reads is no audio file itself: nothing it names is opened.
  const fs::path playlist = dir.path() / "list.m3u8";
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n"
                          << (dir.path() / "tone.aac").string() << "\n#EXT-X-ENDLIST\n";

  for (const auto& path : {dir.path() / "missing.wav", dir.path(), text, playlist}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(zc_test::error_text([&] { decode_voice_file(path.string()); }), "Could not open audio file");
  }
  EXPECT_EQ(zc_test::error_text([&] { decode_voice_file(std::string("/tmp/\xff\xfe.wav")); }),
            "Invalid audio file path");
}

}  // namespace
}  // namespace zc_engine::speakers::enrollment
