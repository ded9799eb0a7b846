// Removing a finished recording's data: its archive first, its rows only when the archive is
// gone or its whole recordings root is; voice samples go with a discarded recording.
#include <fstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// Each case archives one real segment, damages the disk in its own way and then removes the
// recording.
TEST_F(EngineTest, RemovingARecordingsData) {
  start();
  struct Case {
    std::string name;
    std::function<void(const std::string& id, const fs::path& root)> prepare;
    std::string error;  // empty: removed
  };
  // The last two cases both lose the archive. What decides between removal and refusal is whether
  // the recordings root still exists.
  const std::vector<Case> cases = {
      {"archive present", [](auto&, const fs::path&) {}, ""},
      {"archive already gone, root present",
       [](const std::string& id, const fs::path& root) { fs::remove_all(root / id); }, ""},
      {"root gone with indexed segments",
       [](const std::string&, const fs::path& root) { fs::remove_all(root); },
       "Recording folder is unavailable: {root}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the table gives disk-0, disk-1 and disk-2, so deleting one root
    // cannot affect another case.
    const fs::path root = dir_ / ("disk-" + std::to_string(&c - cases.data()));
    fs::create_directories(root);
    const auto id = new_recording_row({16000, 16}, "mic", root.string());
    {
      // The inner scope destroys the writer before `prepare` deletes anything. 16000 samples at 16
      // kHz make a segment of one second.
      zc_recorder::SegmentWriter writer(root / id, 0, 0, {16000, 16});
      writer.push(std::vector<float>(16000, 0.1f));
      const auto s = writer.finish();
      engine_->store()->add_segment(id, s->index, s->start_ms, s->end_ms, s->path,
                                    static_cast<std::int64_t>(s->bytes), s->sha256);
    }
    c.prepare(id, root);
    std::string expected = c.error;
    // The root is known only inside the loop, so the table holds a placeholder, and 6 is the
    // length of "{root}".
    if (const auto at = expected.find("{root}"); at != std::string::npos)
      expected.replace(at, 6, root.string());
    const std::string error = error_of([&] { engine_->remove_session_data(id); });
    if (expected.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_FALSE(engine_->store()->session(id));
      EXPECT_FALSE(fs::exists(root / id));
    } else {
      EXPECT_EQ(error, expected);
      // After a refusal the row must survive, or the store would forget a recording whose archive
      // was not removed.
      EXPECT_TRUE(engine_->store()->session(id));
    }
  }
}

TEST_F(EngineTest, DiscardingARecordingTakesItsVoiceSamplesWithIt) {
  start();
  const auto id = new_recording_row({16000, 16}, "mic");
  const auto profile = engine_->store()->create_voice_profile("Ada");
  const std::vector<float> vector(4, 0.5f);
  // The sample carries the recording's id, and that link is what lets the discard find it. The
  // profile is created separately and is not checked afterwards.
  engine_->store()->add_voice_sample(profile, "model", vector, id, false);
  engine_->discard_recording_with_voices(id);
  EXPECT_FALSE(engine_->store()->session(id));
  EXPECT_TRUE(engine_->store()->voice_samples("model").empty());
}

}  // namespace
}  // namespace zc_engine::testing
