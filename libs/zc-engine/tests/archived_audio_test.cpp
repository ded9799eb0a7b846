// A finished recording's audio as WAV: the selections it refuses, and an index too long for a
// WAV file refused before anything is decoded.
#include "zc_test/engine_fixture.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace zc_engine::testing {
namespace {

TEST_F(EngineTest, AudioSelectionsThatCannotBeServed) {
  start();
  const auto archived = new_recording_row({16000, 16}, "mic");
  {
    zc_recorder::SegmentWriter writer(engine_->session_dir(archived), 0, 0, {16000, 16});
    writer.push(std::vector<float>(16000 * 5, 0.1f));
    const auto s = writer.finish();
    engine_->store()->add_segment(archived, s->index, s->start_ms, s->end_ms, s->path,
                                  static_cast<std::int64_t>(s->bytes), s->sha256);
  }
  engine_->store()->set_status(archived, "stopped", std::nullopt);
  const auto waiting = new_recording_row({16000, 16}, "mic");
  engine_->store()->set_status(waiting, "waiting", std::nullopt);
  const auto no_audio = new_recording_row({16000, 16}, "mic");
  engine_->store()->set_status(no_audio, "stopped", "no_audio");
  // Nine hours of 48 kHz 24-bit audio indexed: 4.67 GB as WAV. The files do not exist; the
  // refusal must come before anything is read.
  const auto long_one = new_recording_row({48000, 24}, "mic");
  for (int i = 0; i < 9 * 60; ++i) {
    engine_->store()->add_segment(long_one, i, i * 60000LL, (i + 1) * 60000LL,
                                  "/nonexistent/" + std::to_string(i) + ".flac", 1, "00");
  }

  struct Case {
    std::string id;
    std::int64_t start;
    std::optional<std::int64_t> end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {archived, 5000, 5000, "Invalid audio selection"},
      {archived, -1, std::nullopt, "Invalid audio selection"},
      {archived, 6000, 9000, "No archived audio in this selection"},
      {"unknown", 0, std::nullopt, "no session unknown"},
      {waiting, 0, std::nullopt, "no audio detected"},
      {no_audio, 0, std::nullopt, "no audio detected"},
      {long_one, 0, std::nullopt, "This selection is too long for a WAV file (over 4 GiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.start));
    EXPECT_EQ(error_of([&] { engine_->audio_wav_range(c.id, c.start, c.end); }), c.error);
  }
  // Eight hours of the same fit.
  EXPECT_NE(error_of([&] { engine_->audio_wav_range(long_one, 3600000, 8 * 3600000); }),
            "This selection is too long for a WAV file (over 4 GiB)");
  EXPECT_EQ(engine_->audio_wav_range(archived, 1000, 3000).size(), 44u + 2 * 32000);
}

}  // namespace
}  // namespace zc_engine::testing
