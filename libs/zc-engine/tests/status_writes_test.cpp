// Statuses the store cannot take: a recording whose archive writer fails stops with the writer's
// error, its notes never name a status it has already left, and a final status the store refuses
// is kept in the recording's folder until the next start stores it.
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "../src/session/status_marker.hpp"
#include "road_fixture.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// Makes every later write of the engine's store fail, as a full disk does.
void refuse_store_writes(Engine& engine) {
  engine.store()->locked([](zc_store::Connection& c) { c.exec("PRAGMA query_only = 1"); });
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(EngineTest,
       AWriterFailureStopsAsAStorageErrorAndTheStatusTheStoreRefusedIsStoredAtTheNextStart) {
  start();
  std::string id;
  fs::path folder;
  std::string detail;
  {
    EventLog log(rt_, *engine_);
    auto s = spec({16000, 16});
    s.mode = zc_core::SummaryMode::kLive;
    auto handle = record(s);
    id = handle->id();
    folder = engine_->session_dir(id);
    // The next segment cannot be created in a folder that turned read-only, and the store takes
    // none of the statuses that follow.
    ::chmod(folder.c_str(), 0555);
    refuse_store_writes(*engine_);
    // Speech still open when the audio ends goes to transcription while the recording is
    // "processing"; without a transcription service it fails, and the failure is announced.
    auto open_speech = spoken(16000)[1].samples;
    while (!open_speech.empty() && std::fabs(open_speech.back()) < 1e-3f) open_speech.pop_back();
    // The writer fails on the first audio it is handed, and a recording that has stopped refuses
    // audio: fed in capture-sized blocks, the open speech could arrive after the stop. One block
    // is taken whole before the recording can see its writer fail.
    std::vector<float> audio = silence(58);
    const auto& closed_speech = spoken(16000)[2].samples;
    audio.insert(audio.end(), closed_speech.begin(), closed_speech.end());
    audio.insert(audio.end(), open_speech.begin(), open_speech.end());
    const auto fed = audio.size();
    handle->push_audio(std::move(audio));
    ASSERT_EQ(handle->queued_samples(), fed);
    ASSERT_TRUE(log.wait_status(id, "failed", 30s));
    ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));

    const auto statuses = log.statuses(id);
    ASSERT_FALSE(statuses.empty());
    detail = statuses.back().substr(std::string("failed/").size());
    EXPECT_TRUE(
        starts_with(statuses.back(), "failed/storage_error: cannot create " + folder.string()))
        << statuses.back();
    // Notes (silence, failed transcription) aside, the recording went through these statuses.
    std::vector<std::string> course;
    std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(course), [](const auto& s) {
      return s.find("/asr_unavailable: ") == std::string::npos && !s.ends_with("/source_silent");
    });
    EXPECT_EQ(course,
              (std::vector<std::string>{"stopping/" + detail, "processing", "failed/" + detail}));
    const auto processing = std::find(statuses.begin(), statuses.end(), "processing");
    ASSERT_NE(processing, statuses.end());
    // Everything after "processing" is a note about processing, then the end.
    std::vector<std::string> after(processing + 1, statuses.end() - 1);
    EXPECT_FALSE(after.empty());
    for (const auto& s : after) EXPECT_TRUE(starts_with(s, "processing/asr_unavailable: ")) << s;
  }
  EXPECT_EQ(engine_->store()->session(id)->status, "capturing");
  EXPECT_EQ(session::kept_status(folder), (zc_store::KeptStatus{"failed", detail}));

  ::chmod(folder.c_str(), 0700);
  end_engine();
  zc_test::LogCapture log;
  start();
  const auto row = engine_->store()->session(id);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->failure, detail);
  EXPECT_TRUE(row->ended_at);
  EXPECT_FALSE(fs::exists(folder / session::kStatusMarkerName));
  EXPECT_EQ(log.count("kept final status stored session=" + id + " status=failed"), 1u);
}

TEST_F(EngineTest, TheStartEndsInterruptedRecordingsWithTheStatusTheirFolderKept) {
  // A failure far longer than the marker, in two-byte characters.
  std::string long_failure = "storage_error: ";
  for (int i = 0; i < 5000; ++i) long_failure += "\xC3\xA9";
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> leave;  // what the previous run left in the folder
    std::string status;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"a kept failure",
       [](const fs::path& f) {
         session::create_status_marker(f);
         ASSERT_TRUE(session::keep_status(f, {"failed", "storage_error: disk full"}));
       },
       "failed", "storage_error: disk full"},
      {"a kept stop by the user",
       [](const fs::path& f) {
         session::create_status_marker(f);
         ASSERT_TRUE(session::keep_status(f, {"stopped", std::nullopt}));
       },
       "stopped", std::nullopt},
      {"cut short while running", [](const fs::path& f) { session::create_status_marker(f); },
       "stopped", "app_restart"},
      {"a torn marker",
       [](const fs::path& f) { std::ofstream(f / session::kStatusMarkerName) << "{\"sta"; },
       "stopped", "app_restart"},
      {"no marker", [](const fs::path&) {}, "stopped", "app_restart"},
      {"a failure too long for the marker",
       [&](const fs::path& f) {
         session::create_status_marker(f);
         ASSERT_TRUE(session::keep_status(f, {"failed", long_failure}));
       },
       "failed", std::nullopt},
  };
  start();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(new_recording_row({16000, 16}, "mic"));
    const fs::path folder = engine_->session_dir(ids.back());
    fs::create_directories(folder);
    c.leave(folder);
  }
  end_engine();

  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto row = engine_->store()->session(ids[i]);
    EXPECT_EQ(row->status, cases[i].status);
    if (i + 1 < cases.size()) {
      EXPECT_EQ(row->failure, cases[i].failure);  // the last one's is checked below
    }
    EXPECT_FALSE(fs::exists(engine_->session_dir(ids[i]) / session::kStatusMarkerName));
  }
  // The long failure is shortened to fit, whole characters only.
  const auto shortened = engine_->store()->session(ids.back())->failure.value_or("");
  EXPECT_GT(shortened.size(), 1000u);
  EXPECT_LT(shortened.size(), 4096u);
  EXPECT_EQ(shortened.size() % 2, std::string("storage_error: ").size() % 2);
  EXPECT_TRUE(starts_with(long_failure, shortened));
}

}  // namespace
}  // namespace zc_engine::testing
