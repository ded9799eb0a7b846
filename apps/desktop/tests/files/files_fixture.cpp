/*
 * Fills a real engine's store and session folders with the data that the file tests export.
 * start_with_lang has to come first, since the helpers write through the engine and the commands
 * under test reach it through state_. add_recording then gives the id to which lines, speakers,
 * reports and audio are attached. Rows go straight into the store, while audio passes through the
 * recorder's segment writer, so that files and rows agree.
 */
#include "files_fixture.hpp"

#include <cmath>

#include "zc_core/ids.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop::files_testing {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // Directory iteration has no set order; sorting lets tests compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// Commands run on state_ thus show their dialogs on the same shell that a test scripts through
// shell_.
FilesTest::FilesTest() { state_.shell = shell_; }

void FilesTest::start_with_lang(const std::string& lang) {
  auto config = zc_engine::testing::offline_config();
  config.output_lang = lang;
  state_.engine = start(config);
}

std::string FilesTest::add_recording(const std::string& title,
                                     const std::optional<std::string>& name,
                                     zc_core::RecordingFormat format) {
  const auto id = new_recording_row(format, "mic");
  auto& store = *engine_->store();
  store.set_status(id, "stopped", std::nullopt);
  store.set_title(id, title);
  if (name) store.set_name(id, name);
  return id;
}

std::vector<std::string> FilesTest::add_lines(const std::string& id,
                                              const std::vector<Line>& lines) {
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    zc_core::TranscriptEvent e;
    e.id = zc_core::new_id();
    e.session_id = id;
    e.start_ms = l.start_ms;
    e.end_ms = l.end_ms;
    e.state = "final";
    e.text = l.text;
    e.engine = "test";
    e.speaker = l.speaker;
    engine_->store()->insert_transcript(e, "live");
    ids.push_back(e.id);
  }
  return ids;
}

void FilesTest::add_speakers(const std::string& id, int n) {
  for (int i = 0; i < n; ++i) {
    zc_store::voices::SpeakerRow row;
    row.session_id = id;
    row.idx = i;
    row.model = "test";
    row.sum = {1.0f, 0.0f};
    row.n = 1;
    engine_->store()->save_speaker(row);
  }
}

void FilesTest::add_report(const std::string& id, const std::string& body, bool is_final,
                           const std::optional<std::string>& model) {
  // The upsert works on the connection that locked() hands out, so it has to run inside this
  // callback.
  engine_->store()->locked([&](zc_store::Connection& c) {
    zc_store::Store::upsert_report_locked(c, id, body, zc_core::json::Value(), is_final, model);
  });
}

void FilesTest::add_audio(const std::string& id, int seconds, zc_core::RecordingFormat format) {
  zc_recorder::SegmentWriter writer(engine_->session_dir(id), 0, 0, format);
  std::vector<float> samples(static_cast<std::size_t>(format.sample_rate) * seconds);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
  auto add = [&](const zc_recorder::SegmentInfo& s) {
    engine_->store()->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                                  static_cast<std::int64_t>(s.bytes), s.sha256);
  };
  // push returns the segments that were filled and finish the remainder, if there is one: 70 s
  // give a 60 s segment and a 10 s one. Without the second step the tail would have no row in the
  // store.
  for (const auto& s : writer.push(samples)) add(s);
  if (auto last = writer.finish()) add(*last);
}

}  // namespace harkwell_desktop::files_testing
