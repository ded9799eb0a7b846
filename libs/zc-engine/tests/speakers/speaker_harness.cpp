#include "speaker_harness.hpp"

#include <stdexcept>

#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {

namespace fs = std::filesystem;

fs::path model_file(const std::string& name) { return fs::path(ZC_SPEAKER_MODELS_DIR) / name; }

zc_speaker::model::ModelSpec voice_spec(const std::string& url) {
  const fs::path file = model_file("voice.onnx");
  return {"test-voice", "voice.onnx", url, zc_speaker::model::sha256_file(file),
          static_cast<std::uint64_t>(fs::file_size(file))};
}

std::vector<float> say(const std::string& voice, const std::string& text) {
  zc_test::TempDir dir("zc-say");
  const auto raw = (dir / "voice.wav").string();
  const auto out = (dir / "out.wav").string();
  if (zc_test::run_program({"espeak-ng", "-v", voice, "-w", raw, "--", text}) != 0 ||
      zc_test::run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "32", "-e",
                            "floating-point", out}) != 0)
    throw std::runtime_error("espeak-ng or sox failed");
  return zc_test::read_wav(out);
}

Dialogue make_dialogue(const std::vector<Line>& lines) {
  Dialogue d;
  for (const auto& line : lines) {
    d.samples.insert(d.samples.end(), 16000, 0.0f);
    const auto speech = say(line.voice, line.text);
    const auto start = static_cast<std::int64_t>(d.samples.size()) / 16;
    d.samples.insert(d.samples.end(), speech.begin(), speech.end());
    d.lines.push_back({start, static_cast<std::int64_t>(d.samples.size()) / 16, line.voice});
  }
  d.samples.insert(d.samples.end(), 16000, 0.0f);
  return d;
}

EngineOptions SpeakerTest::model_options(const std::string& url) {
  EngineOptions o;
  o.speaker_model = voice_spec(url);
  o.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
      zc_speaker::model::SegmentationFile{
          "segmentation-3.0.int8.onnx",
          zc_speaker::model::sha256_file(model_file("segmentation-energy.onnx"))},
      zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", "0"}};
  return o;
}

std::string SpeakerTest::wait_prepared() {
  std::string state;
  eventually(
      [&] {
        state = engine_->voice_model().state;
        return state != "downloading" && state != "loading";
      },
      30s);
  return state;
}

std::shared_ptr<Engine> SpeakerTest::start_ready(bool segmenter, zc_core::config::Config config) {
  fs::create_directories(resource_dir());
  fs::copy_file(model_file("voice.onnx"), resource_dir() / "voice.onnx",
                fs::copy_options::overwrite_existing);
  if (segmenter)
    fs::copy_file(model_file("segmentation-energy.onnx"),
                  resource_dir() / "segmentation-3.0.int8.onnx",
                  fs::copy_options::overwrite_existing);
  start(std::move(config), model_options());
  engine_->prepare_voice_model_from(resource_dir());
  EXPECT_EQ(wait_prepared(), "ready");
  EXPECT_EQ(engine_->voice_segmenter() != nullptr, segmenter);
  return engine_;
}

std::string SpeakerTest::write_recording(const std::vector<float>& samples,
                                         const std::vector<Dialogue::Span>& spans) {
  const zc_core::RecordingFormat format{16000, 16};
  const auto id = new_recording_row(format, "mic");
  auto& store = *engine_->store();
  zc_recorder::SegmentWriter writer(engine_->session_dir(id), 0, 0, format);
  auto segments = writer.push(samples);
  if (auto last = writer.finish()) segments.push_back(*last);
  for (const auto& s : segments)
    store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                      static_cast<std::int64_t>(s.bytes), s.sha256);
  for (const auto& span : spans) {
    zc_core::TranscriptEvent ev;
    ev.id = zc_core::new_id();
    ev.session_id = id;
    ev.start_ms = span.start_ms;
    ev.end_ms = span.end_ms;
    ev.revision = 1;
    ev.state = "final";
    ev.text = span.voice;
    ev.engine = "test";
    store.insert_transcript(ev, "live");
  }
  store.set_status(id, "stopped", std::nullopt);
  return id;
}

std::vector<std::optional<std::int64_t>> SpeakerTest::event_speakers(const std::string& id) {
  std::vector<std::optional<std::int64_t>> out;
  for (const auto& ev : engine_->store()->transcript(id)) out.push_back(ev.speaker);
  return out;
}

std::vector<std::optional<std::int64_t>> SpeakerTest::label_live(const std::string& id,
                                                                 const Dialogue& d, bool live) {
  std::vector<std::optional<std::int64_t>> out;
  std::int64_t chunk_start = 0;
  for (const auto& line : d.lines) {
    // The chunk runs from the end of the previous line to the end of this one.
    const auto from = static_cast<std::size_t>(chunk_start * 16);
    const auto to = static_cast<std::size_t>(line.end_ms * 16);
    std::vector<float> samples(d.samples.begin() + from, d.samples.begin() + to);
    std::vector<zc_asr::AsrSegment> segments{
        {line.voice, line.start_ms - chunk_start, line.end_ms - chunk_start, std::nullopt}};
    const auto labels = rt_.block_on(
        speakers::label(std::move(samples), engine_, id, segments, chunk_start, live));
    out.insert(out.end(), labels.begin(), labels.end());
    chunk_start = line.end_ms;
  }
  return out;
}

}  // namespace zc_engine::testing
