// Statuses the store cannot take: a recording whose archive writer fails stops with the writer's
// error, its notes never name a status it has already left (also while its status changes under
// them), and a final status the store refuses is kept in the recording's folder until the next
// start stores it.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "../src/session/status_marker.hpp"
#include "road_fixture.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_engine/session/transcript_writes.hpp"
#include "zc_test/fake_llm.hpp"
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

// The status events of one recording in the order a receiver gets them, and a wait for the n-th
// that is no note.
class StatusTrail {
 public:
  using Entry = std::pair<std::string, std::optional<std::string>>;  // status, detail

  StatusTrail(zc_runtime::Runtime& rt, Engine& engine, std::string id) : id_(std::move(id)) {
    auto receiver =
        std::make_shared<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>>(engine.subscribe());
    task_ = rt.spawn([this, receiver]() -> boost::asio::awaitable<void> {
      for (;;) {
        std::optional<zc_core::EngineEvent> event;
        try {
          event = co_await receiver->receive();
        } catch (const zc_runtime::Lagged&) {
          std::lock_guard lock(mu_);
          lagged_ = true;
          continue;
        }
        const auto* s = std::get_if<zc_core::events::Status>(&*event);
        if (!s || s->session_id != id_) continue;
        {
          std::lock_guard lock(mu_);
          entries_.emplace_back(s->status, s->detail);
          if (!is_note(entries_.back())) ++changes_;
        }
        changed_.notify_all();
      }
    });
  }
  ~StatusTrail() {
    task_.cancel();
    EXPECT_TRUE(eventually([&] { return task_.finished(); }, 30s));
  }

  // A failed transcription's or a failed model call's note.
  static bool is_note(const Entry& e) {
    return e.second &&
           (e.second->starts_with("asr_unavailable: ") || e.second->starts_with("model_error: "));
  }
  bool wait_changes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return changes_ >= n; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool lagged() const {
    std::lock_guard lock(mu_);
    return lagged_;
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::size_t changes_ = 0;
  bool lagged_ = false;
  zc_runtime::TaskHandle task_;
};

// Notes about a running recording race with its status changes (pause, resume): failed
// transcriptions as its chunk jobs report them, and failed rounds of an insight loop over a model
// that fails every call. Every note carries the status announced last before it, never one the
// recording had already left or one not yet announced.
TEST_F(EngineTest, ANoteCarriesTheStatusAnnouncedLastBeforeIt) {
  constexpr int kRounds = 300;
  // A model without a single answer: every call fails.
  auto model = std::make_shared<zc_insight::llm::testing::FakeLlm>();
  llm_ = model;
  auto config = offline_config();
  config.summary_tuning.trigger_words = 1;  // a round for every batch
  start(std::move(config));
  const auto handle = record(spec({16000, 16}));
  const std::string id = handle->id();
  StatusTrail trail(rt_, *engine_, id);

  auto [batches, received] = zc_runtime::unbounded_queue<session::TranscriptBatch>();
  for (int n = 0; n < kRounds; ++n) {
    zc_core::TranscriptEvent e;
    e.id = id + ":e" + std::to_string(n);
    e.session_id = id;
    e.start_ms = n * 1000;
    e.end_ms = e.start_ms + 900;
    e.revision = 1;
    e.state = "final";
    e.text = "budget talk";
    e.engine = "test";
    engine_->store()->insert_transcript(e, "live");
    ASSERT_EQ(batches.try_send({e}), zc_runtime::TrySendResult::sent);
  }
  const auto loop =
      zc_runtime::spawn(rt_.executor(), session::insight_loop(id, engine_, std::move(received)));
  std::thread transcriber([&] {
    const auto failure = std::make_exception_ptr(zc_core::Error("peer down"));
    for (int n = 0; n < kRounds; ++n)
      session::record_asr_failure(engine_, id, 0, 500, zc_asr::Pass::live, failure);
  });
  std::size_t changes = 0;
  while (!model->wait_for_calls(kRounds, 0ms)) {
    handle->set_paused(++changes % 2 == 1);
    if (!trail.wait_changes(changes, 20s)) {
      ADD_FAILURE() << "no status event for change " << changes;
      break;
    }
  }
  transcriber.join();
  { auto closing = std::move(batches); }
  ASSERT_TRUE(eventually([&] { return loop.finished(); }, 30s));

  ASSERT_FALSE(trail.lagged());
  std::string current = "capturing";
  std::size_t notes = 0;
  std::size_t stale = 0;
  for (const auto& entry : trail.entries()) {
    if (!StatusTrail::is_note(entry)) {
      current = entry.first;
      continue;
    }
    ++notes;
    if (entry.first != current && ++stale <= 3)
      ADD_FAILURE() << "a note carries \"" << entry.first << "\" after \"" << current << "\"";
  }
  EXPECT_GT(changes, 10u);
  EXPECT_GE(notes, static_cast<std::size_t>(2 * kRounds));
  EXPECT_EQ(stale, 0u) << "of " << notes << " notes over " << changes << " status changes";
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
