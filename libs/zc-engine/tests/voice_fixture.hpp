#pragma once
// What the voice tests share: a stand-in voiceprint model that tells tones apart by pitch (low
// tones are one voice, high tones another), tone bursts cut by silence into speech chunks of
// chosen lengths, and an engine test with that model loaded.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "zc_test/engine_fixture.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine::testing {

inline constexpr float kLowHz = 220;
inline constexpr float kHighHz = 1800;

// Voice "low" or "high" by the zero-crossing rate of the speech; `high_dims` gives the high
// voice's vectors another length (a model whose output length varies).
class PitchEmbedder final : public zc_speaker::Embedder {
 public:
  explicit PitchEmbedder(std::size_t high_dims = 3) : high_dims_(high_dims) {}
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float> s) const override {
    ++calls;
    if (s.empty()) throw zc_core::Error("too little audio for a voiceprint");
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    const double hz = crossings * 16000.0 / 2.0 / static_cast<double>(s.size());
    if (hz < 700) return {1, 0, 0};
    std::vector<float> v(high_dims_, 0.0f);
    v[1] = 1;
    return v;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string id_ = "pitch-model";
  std::size_t high_dims_;
};

inline std::vector<float> tone(double ms, float hz, float amplitude = 0.3f) {
  std::vector<float> out(static_cast<std::size_t>(ms * 16));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 16000.0));
  return out;
}

inline std::vector<float> silence_ms(double ms) {
  return std::vector<float>(static_cast<std::size_t>(ms * 16), 0.0f);
}

// One burst of speech after the lead-in silence.
struct Burst {
  double ms;
  float hz = kLowHz;
};

// Bursts separated by 1.5 s of silence, after 1 s and before 1 s of it.
inline std::vector<float> bursts(const std::vector<Burst>& parts) {
  std::vector<float> out = silence_ms(1000);
  for (const auto& b : parts) {
    const auto t = tone(b.ms, b.hz);
    out.insert(out.end(), t.begin(), t.end());
    const auto gap = silence_ms(1500);
    out.insert(out.end(), gap.begin(), gap.end());
  }
  return out;
}

// The speech detector of the voice tests: 1 ms frames, so a chunk can last any whole number of
// milliseconds.
inline zc_core::config::VadConfig fine_vad() {
  zc_core::config::VadConfig v;
  v.window_ms = 1;
  return v;
}

// The chunks the detector cuts from the audio, as end_ms - start_ms.
inline std::vector<std::int64_t> chunk_lengths(std::span<const float> audio) {
  std::vector<std::int64_t> out;
  for (const auto& c : zc_vad::chunk_all_with_config(audio, 0, fine_vad()))
    out.push_back(static_cast<std::int64_t>(c.end_ms - c.start_ms));
  return out;
}

// The burst length that the detector turns into one chunk of exactly `chunk_ms`.
inline double burst_for_chunk(std::int64_t chunk_ms) {
  const auto measured = chunk_lengths(bursts({{1200}}));
  if (measured.size() != 1) throw std::runtime_error("one burst did not make one chunk");
  double ms = 1200 + static_cast<double>(chunk_ms - measured[0]);
  for (int i = 0; i < 40; ++i) {
    const auto got = chunk_lengths(bursts({{ms}}));
    if (got.size() == 1 && got[0] == chunk_ms) return ms;
    ms += got.size() == 1 && got[0] > chunk_ms ? -0.0625 : 0.0625;
  }
  throw std::runtime_error("no burst length makes that chunk");
}

// A stored speaker of a recording: without a model and sum unless given.
inline zc_store::voices::SpeakerRow speaker_row(const std::string& id, std::int64_t idx,
                                                std::vector<float> sum = {},
                                                std::optional<std::string> profile = std::nullopt,
                                                bool user_set = false) {
  zc_store::voices::SpeakerRow row;
  row.session_id = id;
  row.idx = idx;
  if (!sum.empty()) {
    row.model = "pitch-model";
    row.n = 1;
    row.speech_ms = 2000;
  }
  row.sum = std::move(sum);
  row.profile_id = std::move(profile);
  row.user_set = user_set;
  return row;
}

class VoiceTest : public EngineTest {
 protected:
  void SetUp() override {
    auto config = offline_config();
    config.vad = fine_vad();
    start(config);
    engine_->set_embedder(model_);
  }
  std::filesystem::path clips_dir() const { return data_dir() / "voices" / "clips"; }
  // Files in the clip folder (none when it does not exist).
  std::size_t clip_files() const {
    std::error_code ec;
    if (!std::filesystem::exists(clips_dir(), ec)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(clips_dir())) ++n;
    return n;
  }

  // Stores a final transcript event of the speaker.
  void say(const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
           std::optional<std::int64_t> speaker) {
    zc_core::TranscriptEvent e;
    e.id = zc_core::new_id();
    e.session_id = id;
    e.start_ms = start_ms;
    e.end_ms = end_ms;
    e.state = "final";
    e.text = "words";
    e.engine = "test";
    e.speaker = speaker;
    engine_->store()->insert_transcript(e, "live");
  }

  std::shared_ptr<PitchEmbedder> model_ = std::make_shared<PitchEmbedder>();
};

}  // namespace zc_engine::testing
