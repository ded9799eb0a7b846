#pragma once
// What the speaker tests of the engine share: the stand-in models written by the zc_speaker test
// fixture, an engine whose speaker models are prepared from an application folder, espeak-ng
// voices, and a recording written as a recording would leave it (FLAC archive indexed in the
// store, transcript events).
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "zc_test/engine_fixture.hpp"
#include "zc_speaker/model.hpp"

namespace zc_engine::testing {

// A file written by tests/support/make_speaker_models.py.
std::filesystem::path model_file(const std::string& name);

// The stand-in voice model as a model spec named `file`, downloadable from `url`.
zc_speaker::model::ModelSpec voice_spec(const std::string& url = "https://example.invalid/v.onnx");

// `text` in the espeak-ng voice `voice`, mono 16 kHz.
std::vector<float> say(const std::string& voice, const std::string& text);

// One speech turn of a made-up dialogue.
struct Line {
  std::string voice;
  std::string text;
};

// A dialogue as the recording's 16 kHz audio, with 1 s of silence before each line, and where
// each line lies.
struct DialogueAudio {
  std::vector<float> samples;
  struct Span {
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::string voice;
  };
  std::vector<Span> lines;
};
DialogueAudio make_dialogue(const std::vector<Line>& lines);

// Six alternating lines of en+m3 and en+f4, 3 to 8 s each, so that each chunk lies within one
// window of the segmenter.
const std::vector<Line>& two_voice_lines();

// An embedding model whose voiceprint is chosen by the audio: a stretch whose samples all equal
// level(k) embeds as voice(k) (so the scripted segmenter, whose class follows the mean sample,
// hears one speaker in it). Any other audio fails to embed.
class ScriptedEmbedder : public zc_speaker::Embedder {
 public:
  explicit ScriptedEmbedder(std::map<int, std::vector<float>> voices, std::string id = "scripted")
      : voices_(std::move(voices)), id_(std::move(id)) {}
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float> samples) const override;
  // Just below full scale, exact in 16-bit audio, heard by the scripted segmenter as class 1.
  static float level(int k) { return 1.0f - static_cast<float>(k) / 1024.0f; }

 private:
  std::map<int, std::vector<float>> voices_;
  std::string id_;
};

// `ms` of audio that ScriptedEmbedder embeds as voice k (k < 0: silence, which embeds as nothing).
std::vector<float> voice_audio(int k, std::int64_t ms);

class SpeakerTest : public EngineTest {
 protected:
  // Starts the engine with the stand-in models in an application folder (the energy segmenter
  // as the int8 segmentation file when `segmenter`), prepares them and waits for "ready".
  std::shared_ptr<Engine> start_ready(bool segmenter,
                                      zc_core::config::Config config = offline_config());
  EngineOptions model_options(const std::string& url = "https://example.invalid/v.onnx");
  // Waits until the model status leaves "downloading" and "loading"; returns the state.
  std::string wait_prepared();

  // A stopped recording whose archive holds `samples` (16 kHz, 16 bits, 60 s segments), without
  // transcript. Returns its id.
  std::string write_recording(const std::vector<float>& samples);
  // Every transcript event's speaker of the recording, in transcript order.
  std::vector<std::optional<std::int64_t>> event_speakers(const std::string& id);
  // Labels the recording's audio chunk by chunk as the live pass would (one chunk per line, each
  // with one segment covering the line) and stores each line as a final transcript event with
  // its label. Returns the labels.
  std::vector<std::optional<std::int64_t>> label_live(const std::string& id, const DialogueAudio& d,
                                                      bool live = true);

  // An engine with the scripted embedder in its slot (and the scripted segmenter when
  // `segmenter`), without any preparation.
  std::shared_ptr<Engine> start_scripted(std::map<int, std::vector<float>> voices, bool segmenter,
                                         zc_core::config::Config config = offline_config());
  // A voice named `name` with one sample of the scripted model; returns its id.
  std::string enrol(const std::string& name, const std::vector<float>& sample);
  // Drops the engine and its data folder, for the next case of a table.
  void discard_engine();
  // A recording row in "capturing" state, as a running recording has.
  std::string new_recording();
  // The "speakers" events of the recording so far.
  std::vector<std::vector<zc_core::SpeakerView>> speaker_events(const std::string& id);

  std::filesystem::path resource_dir() const { return dir_.path() / "resources"; }

  std::unique_ptr<EventLog> events_;
};

}  // namespace zc_engine::testing
