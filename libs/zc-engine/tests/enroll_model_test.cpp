// Enrolment with the stand-in voiceprint model and espeak-ng voices: a picked FLAC of one voice
// enrols and recognises that voice in other sentences; a file holding two voices is refused.
#include <fstream>

#include "voice_fixture.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_audio/wav.hpp"
#include "zc_speaker/cluster.hpp"
#include "zc_speaker/model.hpp"
#include "zc_speaker/onnx_embedder.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// Sentences of one espeak voice (each 3 s or more), one second of silence after each.
std::vector<float> sentences(const std::string& voice, const std::vector<std::string>& lines) {
  std::vector<float> out = silence_ms(500);
  for (const auto& line : lines) {
    const fs::path wav = fs::temp_directory_path() / ("zc-voice-" + zc_core::new_id() + ".wav");
    if (zc_test::run_program({"espeak-ng", "-v", voice, "-w", wav.string(), line}) != 0)
      throw std::runtime_error("espeak-ng failed");
    const auto speech = zc_test::read_wav(wav);
    fs::remove(wav);
    // espeak-ng writes 22050 Hz; the engine reads files at any rate, the tests here at 16 kHz.
    const auto at16k = zc_audio::resample_to_16k(speech, 22050);
    out.insert(out.end(), at16k.begin(), at16k.end());
    const auto gap = silence_ms(1000);
    out.insert(out.end(), gap.begin(), gap.end());
  }
  return out;
}

// Writes 16 kHz samples as a 44.1 kHz stereo FLAC, the way a user's file might be.
fs::path as_flac(const fs::path& dir, const std::string& name, const std::vector<float>& audio) {
  const fs::path wav = dir / (name + ".wav");
  {
    const auto bytes = zc_audio::encode_wav(audio);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path flac = dir / (name + ".flac");
  if (zc_test::run_program({"sox", wav.string(), "-r", "44100", "-c", "2", flac.string()}) != 0)
    throw std::runtime_error("sox failed");
  return flac;
}

TEST_F(EngineTest, EnrollingAnEspeakVoiceWithTheVoiceprintModel) {
  start();
  const fs::path model = fs::path(ZC_SPEAKER_MODELS_DIR) / "voice.onnx";
  engine_->set_embedder(zc_speaker::model::OnnxEmbedder::load_verified(
      "test-voice", zc_speaker::model::sha256_file(model), model));

  const auto alice_file =
      as_flac(dir_.path(), "alice", sentences("en+f4", {"The quick brown fox jumps over the lazy dog today.",
                                                        "She sells sea shells down by the sea shore."}));
  const auto row = engine_->enroll_voice_file(alice_file.string(), "Alice", std::nullopt, false);
  EXPECT_EQ(row.samples, 1);

  // The voiceprint recognises the same voice in other sentences, not another voice.
  const auto stored = engine_->store()->voice_samples("test-voice");
  ASSERT_EQ(stored.size(), 1u);
  const zc_speaker::cluster::Profile alice{row.id, "Alice", {stored[0].vector}};
  const float thresholds_named = engine_->config().voiceprints.named;
  const auto other_f4 = sentences("en+f4", {"Every morning I walk to the station along the river."});
  const auto m3 = sentences("en+m3", {"Every morning I walk to the station along the river."});
  EXPECT_GE(alice.score(engine_->embedder()->embed(other_f4)), thresholds_named);
  EXPECT_LT(alice.score(engine_->embedder()->embed(m3)), thresholds_named);

  // A file in which two people speak is refused and leaves nothing behind.
  auto both = sentences("en+m3", {"The quick brown fox jumps over the lazy dog today."});
  const auto f4 = sentences("en+f4", {"She sells sea shells down by the sea shore."});
  both.insert(both.end(), f4.begin(), f4.end());
  const auto both_file = as_flac(dir_.path(), "both", both);
  EXPECT_EQ(error_of([&] { engine_->enroll_voice_file(both_file.string(), "Pair", std::nullopt, false); }),
            "Choose a sample with only one speaker");
  EXPECT_FALSE(engine_->store()->voice_profile_by_name("Pair"));
}

}  // namespace
}  // namespace zc_engine::testing
