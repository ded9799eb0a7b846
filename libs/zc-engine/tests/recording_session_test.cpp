// A recording from spawn to its final status: archiving while it runs, finishing, refusing an
// unwritable folder, failing with the archive writer, and stopping by itself.
#include <sys/stat.h>

#include <fstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// `seconds` of espeak-ng speech at `rate`, the same few sentences over and over.
std::vector<float> speech_for(double seconds, std::uint32_t rate) {
  const auto sentences = zc_test::speech(
      "The quarterly numbers are in. Revenue grew by twelve percent, and the team shipped the "
      "new recorder on time. Next we look at the archive format and the retry queue.",
      rate);
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out;
  out.reserve(n);
  while (out.size() < n) {
    out.insert(out.end(), sentences.begin(),
               sentences.begin() + static_cast<std::ptrdiff_t>(
                                       std::min(sentences.size(), n - out.size())));
  }
  return out;
}

// Feeds a recording from an in-process application, as a start attaches its capture.
void attach_app(zc_test::InProcessCapture& capture,
                const std::shared_ptr<session::SessionHandle>& handle, const std::string& app_id) {
  capture.add_app({app_id, std::nullopt, app_id, std::nullopt, {}, {}, true, false});
  std::weak_ptr<session::SessionHandle> weak = handle;
  handle->attach(capture.start_app(
      app_id, false, handle->rate(),
      [weak](std::span<const float> s) {
        if (auto h = weak.lock()) h->push_audio(std::vector<float>(s.begin(), s.end()));
      },
      [](const auto&) {}));
}

TEST_F(EngineTest, A48kHz24BitRecordingIsArchivedWhileRunningAndCompleteAfterStop) {
  start();
  EventLog log(rt_, *engine_);
  const auto input = speech_for(150, 48000);
  auto handle = record(spec({48000, 24}));
  const auto id = handle->id();
  attach_app(*capture_, handle, "speaker.app");
  capture_->play("speaker.app", input, 48000);
  ASSERT_TRUE(capture_->wait_played("speaker.app", 60s));

  // Two full minutes are indexed while the recording still runs.
  ASSERT_TRUE(eventually([&] { return engine_->store()->segments(id).size() == 2; }, 30s));
  EXPECT_TRUE(engine_->is_active(id));
  stop(id);

  const auto segments = engine_->store()->segments(id);
  ASSERT_EQ(segments.size(), 3u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> spans = {
      {0, 60000}, {60000, 120000}, {120000, 150000}};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i].path);
    EXPECT_EQ(std::pair(segments[i].start_ms, segments[i].end_ms), spans[i]);
    EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", segments[i].path}), 0);
    EXPECT_EQ(zc_asr::whisper::sha256_file(segments[i].path), segments[i].sha256);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(segments[i].path)), segments[i].bytes);
  }
  for (const auto& entry : fs::directory_iterator(engine_->session_dir(id)))
    EXPECT_EQ(entry.path().extension(), ".flac");

  // The archive gives back what was played, at 24 bits.
  const auto wav = engine_->audio_wav(id);
  const fs::path wav_path = dir_ / "out.wav";
  {
    std::ofstream out(wav_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  std::uint32_t rate = 0;
  const auto back = zc_test::read_wav(wav_path, &rate);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(wav[34], 24);  // bits per sample of the format chunk
  ASSERT_NEAR(static_cast<double>(back.size()), static_cast<double>(input.size()), 480.0);
  float worst = 0;
  for (std::size_t i = 0; i < std::min(back.size(), input.size()); ++i)
    worst = std::max(worst, std::fabs(back[i] - input[i]));
  EXPECT_LT(worst, 1.0f / (1 << 22));

  // espeak-ng's pauses are digital silence, which the dropout watch reports on the way.
  ASSERT_TRUE(log.wait_status(id, "stopped"));
  auto statuses = log.statuses(id);
  std::erase(statuses, "capturing/source_silent");
  EXPECT_EQ(statuses, (std::vector<std::string>{"stopping/user", "stopped/user"}));
  const auto row = engine_->store()->session(id);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->failure, std::nullopt);
  EXPECT_EQ(row->audio_ms, 150000);
  EXPECT_EQ(capture_->running("speaker.app"), 0u);
}

TEST_F(EngineTest, AnUnwritableRecordingsFolderRefusesTheSpawn) {
  start();
  const fs::path root = dir_ / "locked";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0555);
  auto s = spec({16000, 16});
  s.id = new_recording_row(s.format, "mic", root.string());
  s.folder = root / s.id;
  EXPECT_EQ(error_of([&] { session::spawn(engine_, s); }),
            "Cannot write to the recording folder: " + root.string());
}

TEST_F(EngineTest, AnArchiveWriterFailureEndsTheRecordingAsFailed) {
  start();
  EventLog log(rt_, *engine_);
  auto handle = record(spec({16000, 16}));
  const auto id = handle->id();
  // The segment cannot be written into a folder that turned read-only.
  ::chmod(engine_->session_dir(id).c_str(), 0555);
  for (int i = 0; i < 610; ++i) handle->push_audio(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));
  ASSERT_TRUE(log.wait_status(id, "failed"));  // events reach the log a moment later
  const auto statuses = log.statuses(id);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].rfind("failed/storage_error: cannot create " +
                                  (engine_->session_dir(id) / "000000.flac.part").string(),
                              0),
            0u)
      << statuses[1];
  // The stop already names the writer's error.
  EXPECT_EQ(statuses[0], "stopping/" + statuses[1].substr(std::string("failed/").size()));
  const auto row = engine_->store()->session(id);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->failure->rfind("storage_error: ", 0), 0u);
}

TEST_F(EngineTest, ARecordingStopsByItselfAtItsLimits) {
  struct Case {
    std::string name;
    zc_core::config::AutoStop limits;
    float level;     // of the audio played
    int seconds;     // played before the limit is due
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"a one-minute maximum, no warning", {0, 1}, 0.3f, 61,
       {"stopping/auto_stop_max:1", "stopped/auto_stop_max:1"}},
      {"a minute of silence", {1, 0}, 0.001f, 61,
       {"stopping/auto_stop_silence:1", "stopped/auto_stop_silence:1"}},
      {"a two-minute maximum warns a minute before", {0, 2}, 0.3f, 121,
       {"capturing/auto_stop_soon:max", "stopping/auto_stop_max:2", "stopped/auto_stop_max:2"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log(rt_, *engine_);
    auto handle = record(spec({16000, 16}, false, c.limits));
    const auto id = handle->id();
    // Half the audio first, and the warning (if any) announced before the rest brings the stop.
    const bool warns = c.statuses.front().starts_with("capturing/");
    for (int i = 0; i < c.seconds * 10; ++i) {
      if (i == c.seconds * 5 && warns) {
        ASSERT_TRUE(eventually([&] {
          const auto s = log.statuses(id);
          return std::find(s.begin(), s.end(), c.statuses.front()) != s.end();
        }, 30s)) << "no " << c.statuses.front();
      }
      std::vector<float> block(1600);
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = k % 2 ? c.level : -c.level;
      handle->push_audio(std::move(block));
    }
    ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 20s));
    ASSERT_TRUE(log.wait_status(id, "stopped"));
    auto statuses = log.statuses(id);
    EXPECT_EQ(statuses, c.statuses);
  }
}

}  // namespace
}  // namespace zc_engine::testing
