// Which failed ranges a pass hands to a retry, one retry per recording at a time, and what the
// retry of one recording does with its ranges.
#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "../src/archive_segments.hpp"
#include "retry_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/log_capture.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

// A local model that answers only while the test lets it, so that a started retry is still
// running when looked at.
class HeldLocalAsr final : public zc_asr::AsrAdapter {
 public:
  std::string id() const override { return "slow-local"; }
  double usd_per_minute() const override { return 0.0; }
  zc_asr::Task<std::vector<zc_asr::AsrSegment>> transcribe(
      std::span<const float> audio, std::optional<std::string> lang) override {
    const auto ms = static_cast<std::int64_t>(audio.size() / 16);
    while (held.load()) co_await zc_runtime::sleep(5ms);
    co_return std::vector<zc_asr::AsrSegment>{{"local words", 0, ms, std::move(lang)}};
  }
  std::atomic<bool> held{false};
};

void rename_table(zc_store::Store& store, const std::string& from, const std::string& to) {
  store.locked([&](zc_store::Connection& conn) {
    conn.exec(("ALTER TABLE " + from + " RENAME TO " + to).c_str());
  });
}

TEST_F(RetryTest, APassSelectsByAttemptsErrorRouteAndForce) {
  start_quiet();
  const auto local = std::make_shared<HeldLocalAsr>();
  struct Case {
    std::string name;
    int attempts;
    std::string error;
    std::string route;
    bool force;
    bool retried;
  };
  const std::string refused = "Transcription service refused the key (HTTP 401)";
  const std::string outage = "Transcription service unavailable (HTTP 503)";
  // The routes only move on: online, then fallback to the local model, then the local model alone.
  const std::vector<Case> cases = {
      {"7 attempts", 7, outage, "online", false, true},
      {"8 attempts", 8, outage, "online", false, false},
      {"8 attempts, forced", 8, outage, "online", true, true},
      {"refused key, online", 1, refused, "online", false, false},
      {"refused key, online, forced", 1, refused, "online", true, true},
      {"refused key, falling back", 1, refused, "fallback", false, true},
      {"refused key, local model", 1, refused, "local", false, true},
      {"8 attempts, local model", 8, outage, "local", false, false},
  };
  auto router = engine_->router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.route == "fallback" && router->mode() == "online") {
      // A chunk that runs out of credits sends the route to the local model for a while.
      router->set_local(local);
      peer_.fail_with(402, R"({"error":"out of credits"})");
      rt_.block_on(router->transcribe_output(spoken(16000)[0].samples, std::nullopt));
      peer_.fail_with(std::nullopt);
    }
    if (c.route == "local" && router->mode() != "local") {
      router->set_online_with_transport(nullptr, engine_->config().asr.transport);
      router->set_local(local);
    }
    ASSERT_EQ(router->mode(), c.route);
    const auto id = finished_recording(spoken(16000)[0].samples);
    add_failure(id, 0, 500, "live", c.error, c.attempts);
    // Both models hold their answers: a retry that started still runs when looked at.
    peer_.hold_answers();
    local->held = true;
    retry::run_pass_opts(engine_, std::nullopt, c.force);
    EXPECT_EQ(engine_->retrying().contains(id), c.retried);
    peer_.release_answers();
    local->held = false;
    ASSERT_TRUE(retry_done(id));
    EXPECT_EQ(failures(id).empty(), c.retried);
  }
}

TEST_F(RetryTest, ASettingsChangeWakesTheLoopIntoAForcedPass) {
  start_quiet();
  const auto id = finished_recording(spoken(16000)[0].samples);
  add_failure(id, 0, 500, "live", "HTTP 503", 8);  // only a forced pass takes it
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(failures(id).size(), 1u);
  engine_->update_config([](zc_core::config::Config&) {});
  EXPECT_TRUE(eventually([&] { return failures(id).empty(); }));
}

TEST_F(RetryTest, OverlappingPassesStartOneRetryAndARestrictedPassLeavesOthersAlone) {
  start_quiet();
  const auto a = finished_recording(spoken(16000)[0].samples);
  const auto b = finished_recording(spoken(16000)[0].samples);
  add_failure(a, 0, 500, "live", "HTTP 503");
  add_failure(b, 0, 500, "live", "HTTP 503");
  peer_.hold_answers();
  const auto before = peer_.requests();
  retry::run_pass_opts(engine_, a, false);
  retry::run_pass_opts(engine_, a, false);
  EXPECT_TRUE(engine_->retrying().contains(a));
  EXPECT_FALSE(engine_->retrying().contains(b));
  peer_.release_answers();
  ASSERT_TRUE(retry_done(a));
  EXPECT_TRUE(failures(a).empty());
  EXPECT_EQ(peer_.requests() - before, 1u);
  EXPECT_EQ(failures(b).size(), 1u);
}

TEST_F(RetryTest, WithoutTranscriptionAnUnforcedPassReadsNothing) {
  start(offline_config());
  ASSERT_FALSE(engine_->status().asr_ready);
  engine_->store()->locked(
      [](zc_store::Connection& conn) { conn.exec("DROP VIEW asr_recovery_ranges"); });
  zc_test::LogCapture log;
  retry::run_pass_opts(engine_, std::nullopt, false);
  EXPECT_EQ(log.count("reading asr failures"), 0u);
  retry::run_pass_opts(engine_, std::nullopt, true);
  EXPECT_EQ(log.count("reading asr failures"), 1u);
}

TEST_F(RetryTest, ARetryWhoseStoreFailsLeavesTheRecordingToTheNextPass) {
  start_quiet();
  const auto id = finished_recording(spoken(16000)[0].samples);
  add_failure(id, 0, 500, "live", "HTTP 503");
  peer_.hold_answers();
  retry::run_pass_opts(engine_, id, false);
  ASSERT_TRUE(engine_->retrying().contains(id));
  // While the transcription is on its way the failure queue goes: deleting the entry and reading
  // the counts fail.
  auto& store = *engine_->store();
  const std::string view = store.locked([](zc_store::Connection& conn) {
    auto st = conn.prepare("SELECT sql FROM sqlite_temp_master WHERE name = 'asr_recovery_ranges'");
    return st.step() ? st.text(0) : std::string();
  });
  ASSERT_FALSE(view.empty());
  rename_table(store, "asr_failures", "asr_failures_away");
  store.locked([](zc_store::Connection& conn) { conn.exec("DROP VIEW asr_recovery_ranges"); });
  peer_.release_answers();
  ASSERT_TRUE(retry_done(id));
  rename_table(store, "asr_failures_away", "asr_failures");
  store.locked([&](zc_store::Connection& conn) { conn.exec(view.c_str()); });
  EXPECT_EQ(failures(id).size(), 1u);
  retry::run_pass_opts(engine_, id, false);
  ASSERT_TRUE(retry_done(id));
  EXPECT_TRUE(failures(id).empty());
}

TEST_F(RetryTest, ARetrySendsArchivedAudioOnceAndKeepsWhatIsNotArchived) {
  start_quiet();
  std::vector<std::int64_t> onsets;
  const auto audio = script_audio(16000, 1.0, &onsets);
  const auto id = finished_recording(audio);
  const auto segments = segment_infos(engine_->store()->segments(id));
  ASSERT_FALSE(segments.empty());
  const std::int64_t archive_end = segments.back().end_ms;
  auto range_of = [&](std::size_t i) {
    const auto& s = spoken(16000)[i];
    const std::int64_t length = static_cast<std::int64_t>(s.samples.size() / 16) - s.onset_ms;
    return std::pair{onsets[i] - 100, onsets[i] + length + 100};
  };
  const auto [s0, e0] = range_of(0);
  const auto [s1, e1] = range_of(1);
  add_failure(id, s0, e0, "live", "HTTP 503");
  add_failure(id, s1, e1, "live", "HTTP 503");
  add_failure(id, s1, archive_end + 5000, "backfill", "HTTP 503");
  auto entries = failures(id);
  ASSERT_EQ(entries.size(), 3u);
  entries.push_back(entries[1]);  // the same start and pass twice
  const auto before = peer_.received().size();
  rt_.block_on(retry::retry_session(entries, engine_, id));

  const auto requests = peer_.received();
  ASSERT_EQ(requests.size() - before, 2u);
  std::vector<std::string> bodies, expected;
  for (std::size_t i = before; i < requests.size(); ++i) bodies.push_back(requests[i].body);
  for (const auto& [from, to] : {std::pair{s0, e0}, std::pair{s1, e1}}) {
    const auto wav = zc_audio::encode_wav(zc_recorder::read_range(segments, from, to));
    expected.emplace_back(wav.begin(), wav.end());
  }
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(bodies == expected);

  const auto left = failures(id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].end_ms, archive_end + 5000);
  EXPECT_EQ(transcript_texts(id), (std::vector<std::string>{kSentences[0], kSentences[1]}));
  for (const auto& e : engine_->store()->transcript(id)) EXPECT_EQ(e.state, "final");
}

TEST_F(RetryTest, AnAfterRangeReplacesTheLiveTranscriptOnlyWhenItHadFinalEvents) {
  start_quiet();
  struct Case {
    std::string name;
    bool with_finals;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"final events existed", true, kSentences},
      {"no transcript yet", false, {kSentences[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    std::int64_t from = 0, to = 0;
    if (c.with_finals) {
      auto handle = live_recording_with_script();
      ASSERT_TRUE(handle);
      id = handle->id();
      handle.reset();
      stop(id);
      const auto first = engine_->store()->transcript(id).front();
      from = std::max<std::int64_t>(first.start_ms - 300, 0);
      to = first.end_ms + 300;
    } else {
      id = finished_recording(spoken(16000)[0].samples);
      to = static_cast<std::int64_t>(spoken(16000)[0].samples.size() / 16);
    }
    add_failure(id, from, to, "after", "HTTP 503");
    rt_.block_on(retry::retry_session(failures(id), engine_, id));
    EXPECT_EQ(transcript_texts(id), c.texts);
    const auto events = engine_->store()->transcript(id);
    EXPECT_EQ(events.front().supersedes.has_value(), c.with_finals);
    EXPECT_TRUE(failures(id).empty());
  }
}

}  // namespace
}  // namespace zc_engine::testing

namespace zc_engine::testing {
namespace {

// A long backlog is read ahead of the transcriptions by a bounded number of entries only.
TEST_F(RetryTest, ARetryQueuesABoundedNumberOfEntriesAhead) {
  start_quiet();
  const auto id = finished_recording(silence(51));
  for (std::int64_t start = 0; start < 50000; start += 500)
    add_failure(id, start, start + 500, "live", "HTTP 503");
  const auto entries = failures(id);
  ASSERT_EQ(entries.size(), 100u);
  // Three transcriptions at a time, every answer held: the retry reads ahead until its bound and
  // then waits for the oldest result, however slowly the machine runs.
  peer_.hold_answers();
  auto task = rt_.spawn(retry::retry_session(entries, engine_, id));
  ASSERT_TRUE(eventually([&] { return engine_->scheduler()->pending(id) >= 50; }, 30s))
      << engine_->scheduler()->pending(id) << " queued";
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, engine_->scheduler()->pending(id));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(most, 65u);
  task.cancel();
  peer_.release_answers();
}

}  // namespace
}  // namespace zc_engine::testing
