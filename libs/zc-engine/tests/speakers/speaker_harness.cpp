/*
 * Builds the engines, audio and recordings the speaker tests work on. An engine comes about in two
 * ways: start_scripted puts a scripted embedder straight into the slot, while start_ready lays
 * model files into an application folder and waits for the engine's own preparation. The scripted
 * audio and the scripted embedder meet in level(k), the sample value that stands for voice k.
 * Spoken dialogues carry the times of their lines, which label_live uses to cut them into chunks.
 * One of the two start calls has to come before speaker_events, which reads the event log they
 * create.
 */
#include "speaker_harness.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "zc_core/error.hpp"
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
  // Digest and size are taken from the file on disk at each call, so the spec always fits the
  // model file as it is.
  return {"test-voice", "voice.onnx", url, zc_speaker::model::sha256_file(file),
          static_cast<std::uint64_t>(fs::file_size(file))};
}

std::vector<float> say(const std::string& voice, const std::string& text) {
  zc_test::TempDir dir("zc-say");
  const auto raw = (dir / "voice.wav").string();
  const auto out = (dir / "out.wav").string();
  // sox brings the voice to 16 kHz, mono and 32-bit float, and runs only if espeak-ng succeeded.
  // The "--" ends the options, so a text that begins with a dash is still spoken.
  if (zc_test::run_program({"espeak-ng", "-v", voice, "-w", raw, "--", text}) != 0 ||
      zc_test::run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "32", "-e",
                            "floating-point", out}) != 0)
    throw std::runtime_error("espeak-ng or sox failed");
  return zc_test::read_wav(out);
}

const std::vector<Line>& two_voice_lines() {
  static const std::vector<Line> lines{
      {"en+m3", "The quarterly numbers arrived late again this morning, as expected."},
      {"en+f4", "Then we should move the review to Thursday afternoon instead."},
      {"en+m3", "Thursday works for me, but the finance team may object to it."},
      {"en+f4", "I will write to them today and ask what they would prefer."},
      {"en+m3", "Please copy me on that message so that I can follow along."},
      {"en+f4", "Of course, and I will attach the draft schedule as well."},
  };
  return lines;
}

DialogueAudio make_dialogue(const std::vector<Line>& lines) {
  DialogueAudio d;
  for (const auto& line : lines) {
    // 16000 samples are 1 s, so 16 samples make 1 ms. The start is taken after this silence: the
    // first line begins at 16000 / 16 = 1000 ms. Ends are rounded down, so speech up to sample
    // 56005 ends at 3500 ms.
    d.samples.insert(d.samples.end(), 16000, 0.0f);
    const auto speech = say(line.voice, line.text);
    const auto start = static_cast<std::int64_t>(d.samples.size()) / 16;
    d.samples.insert(d.samples.end(), speech.begin(), speech.end());
    d.lines.push_back({start, static_cast<std::int64_t>(d.samples.size()) / 16, line.voice});
  }
  // The last line is followed by a second of silence too, which belongs to no line.
  d.samples.insert(d.samples.end(), 16000, 0.0f);
  return d;
}

std::vector<float> ScriptedEmbedder::embed(std::span<const float> samples) const {
  if (samples.empty()) throw zc_core::Error("too little audio for a voiceprint");
  // Silence around a voice (a range cut at frame borders) does not count; two voices do.
  float first = 0.0f;
  // 0 in first means that no voice has been heard yet. The samples can be compared exactly because
  // voice_audio fills a stretch with one constant. Pure silence leaves first at 0, matches no
  // scripted level and ends in the "unknown voice" error.
  for (float s : samples) {
    if (s == 0.0f) continue;
    if (first == 0.0f) first = s;
    if (s != first) throw zc_core::Error("mixed voices");
  }
  for (const auto& [k, v] : voices_)
    if (level(k) == first) return v;
  throw zc_core::Error("unknown voice");
}

std::vector<float> voice_audio(int k, std::int64_t ms) {
  return std::vector<float>(static_cast<std::size_t>(ms * 16),
                            k < 0 ? 0.0f : ScriptedEmbedder::level(k));
}

std::shared_ptr<Engine> SpeakerTest::start_scripted(std::map<int, std::vector<float>> voices,
                                                    bool segmenter,
                                                    zc_core::config::Config config) {
  // The order matters: the event log needs a running engine, and it is in place before the
  // embedder, so it also sees what follows from filling the slot.
  start(std::move(config), model_options());
  events_ = std::make_unique<EventLog>(rt_, *engine_);
  if (segmenter) {
    // segmenter_mu guards the segmenter slot. The lock ends with this block and is not held while
    // the embedder is set.
    std::unique_lock lock(engine_->voice_state().segmenter_mu);
    engine_->voice_state().voice_segmenter =
        zc_speaker::segment::Segmenter::load(model_file("segmentation-scripted.onnx"));
  }
  engine_->set_embedder(std::make_shared<ScriptedEmbedder>(std::move(voices)));
  return engine_;
}

std::string SpeakerTest::enrol(const std::string& name, const std::vector<float>& sample) {
  // "scripted" has to equal the default id of ScriptedEmbedder, since profiles are looked up by
  // model id; under another id the voice would not be found.
  return engine_->store()->add_enrollment(
      name, std::nullopt, "scripted", sample,
      zc_store::voices::VoiceClip{zc_core::new_id(), "", std::nullopt, 0, 1000, true}, false);
}

void SpeakerTest::discard_engine() {
  // The log was built on the engine and goes first. The engine is ended before its data folder is
  // removed from under it.
  events_.reset();
  end_engine();
  fs::remove_all(data_dir());
}

std::string SpeakerTest::new_recording() {
  return new_recording_row(zc_core::RecordingFormat{16000, 16}, "mic");
}

std::vector<std::vector<zc_core::SpeakerView>> SpeakerTest::speaker_events(const std::string& id) {
  std::vector<std::vector<zc_core::SpeakerView>> out;
  // Other kinds of event and other recordings are skipped, so tests with several recordings can
  // share one log.
  for (const auto& e : events_->events())
    if (const auto* s = std::get_if<zc_core::events::Speakers>(&e); s && s->session_id == id)
      out.push_back(s->speakers);
  return out;
}

EngineOptions SpeakerTest::model_options(const std::string& url) {
  EngineOptions o;
  o.speaker_model = voice_spec(url);
  // The int8 entry expects the energy segmenter. "0" cannot be a SHA-256 digest, so a file under
  // the plain name is never chosen with these options.
  o.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
      zc_speaker::model::SegmentationFile{
          "segmentation-3.0.int8.onnx",
          zc_speaker::model::sha256_file(model_file("segmentation-energy.onnx"))},
      zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", "0"}};
  return o;
}

std::string SpeakerTest::wait_prepared() {
  std::string state;
  // After 30 s without an end the last state seen is returned, so the caller's comparison fails
  // and shows where the preparation stood.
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
  events_ = std::make_unique<EventLog>(rt_, *engine_);
  engine_->prepare_voice_model_from(resource_dir());
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed preparation is
  // reported here and the engine is returned all the same.
  EXPECT_EQ(wait_prepared(), "ready");
  EXPECT_EQ(engine_->voice_segmenter() != nullptr, segmenter);
  return engine_;
}

std::string SpeakerTest::write_recording(const std::vector<float>& samples) {
  const zc_core::RecordingFormat format{16000, 16};
  const auto id = new_recording_row(format, "mic");
  auto& store = *engine_->store();
  zc_recorder::SegmentWriter writer(engine_->session_dir(id), 0, 0, format);
  // push returns the segments completed so far and finish the remaining one, if there is one.
  // Without the second the end of the audio would be missing from the store.
  auto segments = writer.push(samples);
  if (auto last = writer.finish()) segments.push_back(*last);
  for (const auto& s : segments)
    store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                      static_cast<std::int64_t>(s.bytes), s.sha256);
  // The status changes only after all segments are in the store, so a stopped recording is
  // complete.
  store.set_status(id, "stopped", std::nullopt);
  return id;
}

std::vector<std::optional<std::int64_t>> SpeakerTest::event_speakers(const std::string& id) {
  std::vector<std::optional<std::int64_t>> out;
  for (const auto& ev : engine_->store()->transcript(id)) out.push_back(ev.speaker);
  return out;
}

std::vector<std::optional<std::int64_t>> SpeakerTest::label_live(const std::string& id,
                                                                 const DialogueAudio& d,
                                                                 bool live) {
  std::vector<std::optional<std::int64_t>> out;
  std::int64_t chunk_start = 0;
  for (const auto& line : d.lines) {
    // The chunk runs from the end of the previous line to the end of this one.
    const auto from = static_cast<std::size_t>(chunk_start * 16);
    // Line ends were rounded down to whole milliseconds, so end_ms * 16 cannot pass the end of the
    // samples. The up to 15 samples cut off go to the next chunk.
    const auto to = static_cast<std::size_t>(line.end_ms * 16);
    std::vector<float> samples(d.samples.begin() + from, d.samples.begin() + to);
    // Segment times count from the chunk. If lines lie at 1000 to 3500 and 4500 to 7000 ms, the
    // second chunk starts at 3500 and its segment is 1000 to 3500.
    std::vector<zc_asr::AsrSegment> segments{
        {line.voice, line.start_ms - chunk_start, line.end_ms - chunk_start, std::nullopt}};
    const auto labels = rt_.block_on(
        speakers::label(std::move(samples), engine_, id, segments, chunk_start, live));
    zc_core::TranscriptEvent ev;
    ev.id = zc_core::new_id();
    ev.session_id = id;
    // Transcript events carry recording time, unlike the segment above.
    ev.start_ms = line.start_ms;
    ev.end_ms = line.end_ms;
    ev.revision = 1;
    ev.state = "final";
    ev.text = line.voice;
    ev.engine = "test";
    // One segment went in, so one label comes out; at() throws if the list is empty.
    ev.speaker = labels.at(0);
    engine_->store()->insert_transcript(ev, "live");
    out.insert(out.end(), labels.begin(), labels.end());
    // The next chunk starts here, so the silence before a line belongs to that line's chunk.
    chunk_start = line.end_ms;
  }
  return out;
}

}  // namespace zc_engine::testing
