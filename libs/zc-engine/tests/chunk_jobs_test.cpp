// Chunk jobs between the scheduler and the store: submission order kept whatever order the
// transcriptions finish in, the watermark of the live pass, failures into the failure queue, and
// the preview that never shows settled text and never runs twice at once.
#include <atomic>

#include "../src/session/chunk_jobs.hpp"
#include "../src/session/preview.hpp"
#include "../src/session/task.hpp"
#include "road_fixture.hpp"
#include "zc_engine/session/transcript_writes.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

using session::ChunkJobs;

// A transcription back end that answers only once the test opens it.
class GatedAdapter final : public zc_asr::AsrAdapter {
 public:
  explicit GatedAdapter(std::vector<zc_asr::AsrSegment> segments) : segments_(std::move(segments)) {}
  std::string id() const override { return "gated"; }
  double usd_per_minute() const override { return 0; }
  zc_asr::Task<std::vector<zc_asr::AsrSegment>> transcribe(std::span<const float>,
                                                           std::optional<std::string>) override {
    // Counted before the gate, so a test can tell that a call has begun while its answer is still
    // held.
    ++calls;
    while (!open.load()) co_await zc_runtime::sleep(std::chrono::milliseconds(5));
    // Hands out a copy of the member, so every call gets the same answer.
    co_return segments_;
  }
  // Both flags are atomic because the coroutine runs on the runtime while the test thread reads
  // and sets them.
  std::atomic<int> calls{0};
  // Polled every 5 ms by a waiting call. Once it is true, later calls answer without waiting.
  std::atomic<bool> open{false};

 private:
  std::vector<zc_asr::AsrSegment> segments_;
};

class ChunkJobsTest : public RoadTest {
 protected:
  // Each call makes a separate ChunkJobs, so two of them for one recording do not share a
  // watermark or a preview slot.
  std::shared_ptr<ChunkJobs> jobs_for(const std::string& id) {
    return std::make_shared<ChunkJobs>(engine_, id);
  }
  // Takes a spoken sentence at 16 kHz and derives the end from its length, at 16 samples per
  // millisecond: 32000 samples from 1000 end at 3000. The integer division drops a started
  // millisecond.
  static zc_vad::SpeechChunk chunk_of(std::size_t sentence, std::uint64_t start_ms) {
    const auto& s = spoken(16000)[sentence];
    return {s.samples, start_ms, start_ms + s.samples.size() / 16};
  }
  // Waits for the jobs only. Their events may reach the log later, so tests that read the log wait
  // for those separately. A failed ASSERT here leaves this helper, not the calling test.
  void wait_done(ChunkJobs& jobs) {
    ASSERT_TRUE(eventually([&] { return jobs.pending() == 0; }, 20s));
  }
  // Picks the events of one type out of the mixed log and keeps their order, which the order
  // checks below depend on.
  template <class E>
  std::vector<E> of_type(const EventLog& log) const {
    std::vector<E> out;
    for (const auto& e : log.events())
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
};

TEST_F(ChunkJobsTest, JobsStoreInSubmissionOrderAndOnlyTheLivePassSettles) {
  start_with_peer();
  EventLog log(rt_, *engine_);
  const auto id = new_recording_row({16000, 16}, "mic", std::nullopt, "live");
  auto jobs = jobs_for(id);
  // The first chunk's answer comes last.
  peer_.delay_next({std::chrono::milliseconds(600), std::chrono::milliseconds(0)});
  // The sentences are used out of their usual order, 2 and then 0, so the expected texts cannot
  // match by following the order of kSentences.
  const auto first = chunk_of(2, 1000);
  const auto second = chunk_of(0, 9000);
  jobs->submit(first, zc_asr::Pass::live, false);
  jobs->submit(second, zc_asr::Pass::live, false);
  wait_done(*jobs);
  // Two settled events mean both live chunks went through, so the order can be read from the log
  // now.
  ASSERT_TRUE(eventually([&] { return of_type<zc_core::events::TranscriptSettled>(log).size() == 2; }));

  std::vector<std::string> shown;
  for (const auto& t : of_type<zc_core::events::Transcript>(log)) shown.push_back(t.event.text);
  // The second answer is back about 600 ms before the first. Storing in order of completion would
  // show sentence 0 first.
  EXPECT_EQ(shown, (std::vector<std::string>{kSentences[2], kSentences[0]}));
  const auto settled = of_type<zc_core::events::TranscriptSettled>(log);
  // Each live chunk settles up to its own end. The watermark therefore rises in two steps and
  // finally stands at the end of the second chunk.
  EXPECT_EQ(settled[0].until_ms, static_cast<std::int64_t>(first.end_ms));
  EXPECT_EQ(settled[1].until_ms, static_cast<std::int64_t>(second.end_ms));
  EXPECT_EQ(jobs->settled_until_ms(), static_cast<std::int64_t>(second.end_ms));

  // An after-pass chunk is stored but settles nothing.
  jobs->submit(chunk_of(1, 20000), zc_asr::Pass::after, false);
  wait_done(*jobs);
  EXPECT_EQ(engine_->store()->transcript(id).size(), 3u);
  // The after-pass chunk starts at 20000, past the watermark. If it settled anything, there would
  // be a third event and a higher watermark.
  EXPECT_EQ(of_type<zc_core::events::TranscriptSettled>(log).size(), 2u);
  EXPECT_EQ(jobs->settled_until_ms(), static_cast<std::int64_t>(second.end_ms));
}

TEST_F(ChunkJobsTest, FailedAndDroppedChunksWaitInTheFailureQueue) {
  // The argument limits the peer to one transcription at a time, which keeps the later chunks in
  // the scheduler's queue.
  start_with_peer(1);
  EventLog log(rt_, *engine_);
  const auto id = new_recording_row({16000, 16}, "mic", std::nullopt, "live");
  auto jobs = jobs_for(id);

  // One transcription at a time, its answer held: the second and third chunks are still queued
  // when dropped.
  peer_.hold_answers();
  jobs->submit(chunk_of(0, 0), zc_asr::Pass::live, false);
  // The first chunk must have reached the peer before the cancel. Otherwise it could still be
  // queued and be dropped with the other two.
  ASSERT_TRUE(peer_.wait_for_requests(1, 30s));
  jobs->submit(chunk_of(1, 5000), zc_asr::Pass::live, false);
  jobs->submit(chunk_of(2, 10000), zc_asr::Pass::live, false);
  // Cancelled while the answer is still held, so the end of the first chunk cannot let the second
  // one start.
  engine_->scheduler()->cancel_all(id);
  peer_.release_answers();
  wait_done(*jobs);
  auto failures = engine_->store()->failure_ranges(id, false);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) EXPECT_EQ(f.last_error, "scheduler dropped job");
  // Cancelling takes only queued chunks. The one already at the peer finishes and its text is
  // stored.
  EXPECT_EQ(transcript_texts(id), (std::vector<std::string>{kSentences[0]}));

  // A failing peer: the whole text is queued, the status shows 160 characters of it.
  peer_.fail_with(503, R"({"error":")" + std::string(400, 'x') + R"("})");
  // Starts at 30000, after the dropped chunks at 5000 and 10000, so the last failure range read
  // below is this one.
  jobs->submit(chunk_of(0, 30000), zc_asr::Pass::live, false);
  wait_done(*jobs);
  failures = engine_->store()->failure_ranges(id, false);
  ASSERT_EQ(failures.size(), 3u);
  const std::string stored = *failures.back().last_error;
  EXPECT_GT(stored.size(), 160u);
  // Each failure is announced; the log has the announcements a moment after the store has them.
  std::vector<std::string> details;
  // Every poll reads the whole log again, so the list is emptied first. Without that, the same
  // announcement would be counted once per poll.
  const bool announced = eventually([&] {
    details.clear();
    for (const auto& s : of_type<zc_core::events::Status>(log))
      if (s.detail) details.push_back(*s.detail);
    return details.size() >= 3;
  });
  ASSERT_TRUE(announced) << details.size() << " announcements";
  // The wait accepts three or more. This check then refuses a fourth announcement.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0], "asr_unavailable: scheduler dropped job");
  // The cut applies to the error text and not to the prefix: 17 characters of prefix and 160 of
  // error make a detail of 177.
  EXPECT_EQ(details[2], "asr_unavailable: " + stored.substr(0, 160));
  EXPECT_EQ(failures.back().start_ms, 30000);
  EXPECT_EQ(failures.back().pass, "live");
}

TEST_F(ChunkJobsTest, StoringAChunkLooksAtTheRecordingFirst) {
  start();
  // One way to change the recording between its creation and the storing of a chunk, with the row
  // counts expected afterwards in the transcript, usage and failure tables.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> spoil;
    std::int64_t transcript, usage, failures;
  };
  auto raw = [&](const std::string& sql, const std::string& id) {
    engine_->store()->locked([&](zc_store::Connection& conn) {
      auto st = conn.prepare(sql);
      st.bind(1, id);
      st.run();
    });
  };
  // The table name is joined into the SQL because a bound parameter can stand only for a value.
  // count(*) yields a row even when nothing matches, so one step is enough.
  auto count = [&](const std::string& table, const std::string& id) {
    return engine_->store()->locked([&](zc_store::Connection& conn) {
      auto st = conn.prepare("SELECT count(*) FROM " + table + " WHERE session_id = ?1");
      st.bind(1, id);
      st.step();
      return st.int64(0);
    });
  };
  const std::vector<Case> cases = {
      {"a running recording", [](const std::string&) {}, 1, 1, 0},
      {"a deleted recording", [&](const std::string& id) { engine_->store()->delete_session(id); },
       0, 0, 0},
      // Unreadable is not gone: the chunk waits for the retry instead of vanishing.
      {"an unreadable recording",
       [&](const std::string& id) { raw("UPDATE capture_sessions SET sample_rate = -1 WHERE id = ?1", id); },
       0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a recording of its own, so its counts start at zero.
    const auto id = new_recording_row({16000, 16}, "mic");
    c.spoil(id);
    // Segment times are relative to the chunk. This one covers all of the chunk stored below, from
    // 60000 to 90000.
    const zc_asr::AsrOutput output{{{"half a minute", 0, 30000, "en"}}, "peer", 0.006};
    const auto stored = session::store_segments(engine_, id, 60000, 90000, output, {},
                                                zc_asr::Pass::live, false);
    // The returned segments must agree with the rows: a caller gets nothing back for a chunk that
    // was not stored.
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), c.transcript);
    EXPECT_EQ(count("transcript_events", id), c.transcript);
    EXPECT_EQ(count("usage_ledger", id), c.usage);
    EXPECT_EQ(count("asr_failures", id), c.failures);
    // For the deleted recording this matches no row and changes nothing.
    raw("UPDATE capture_sessions SET sample_rate = 16000 WHERE id = ?1", id);  // readable again
  }
  // Half a minute at 0.006 USD a minute.
  const auto id = new_recording_row({16000, 16}, "mic");
  // The segment lasts 10 ms but the chunk 30000 ms. Usage follows the chunk: 30000 / 60000 = 0.5
  // minutes, and 0.5 * 0.006 = 0.003 USD.
  session::store_segments(engine_, id, 0, 30000, {{{"x", 0, 10, {}}}, "peer", 0.006}, {},
                          zc_asr::Pass::live, false);
  const auto [qty, usd] = engine_->store()->locked([&](zc_store::Connection& conn) {
    auto st = conn.prepare("SELECT qty, usd FROM usage_ledger WHERE session_id = ?1");
    st.bind(1, id);
    st.step();
    return std::pair(st.real(0), st.real(1));
  });
  EXPECT_DOUBLE_EQ(qty, 0.5);
  EXPECT_DOUBLE_EQ(usd, 0.003);
}

TEST_F(ChunkJobsTest, APreviewShowsOnlyWhatIsNotSettled) {
  start_with_peer();
  const auto id = new_recording_row({16000, 16}, "mic", std::nullopt, "live");
  struct Case {
    std::string name;
    std::int64_t watermark;
    std::vector<std::string> shown;  // "start-end:text"
  };
  // Segments at 10000+0..500 ("a"), 10000+500..400 ("b", ends before it starts).
  const std::vector<Case> cases = {
      {"nothing settled", 0, {"10000-10500:a", "10500-10501:b"}},
      {"watermark at the second start", 10500, {"10500-10501:b"}},
      {"watermark 1 ms past it", 10501, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log per case keeps the previews of earlier cases out of the count below.
    EventLog log(rt_, *engine_);
    auto jobs = jobs_for(id);
    // Sets the watermark directly, with no live chunk transcribed.
    jobs->settle(c.watermark);
    auto adapter = std::make_shared<GatedAdapter>(
        std::vector<zc_asr::AsrSegment>{{"a", 0, 500, {}}, {"b", 500, 400, {}}});
    adapter->open = true;
    // The caller takes the preview slot and run_preview gives it back when it ends, so the slot
    // must be taken before the spawn.
    ASSERT_TRUE(jobs->try_begin_preview());
    auto task = rt_.spawn(session::run_preview(jobs, adapter, zc_vad::SpeechChunk{{0.1f}, 10000, 11000}));
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(jobs->try_begin_preview());  // the slot is free again
    std::vector<std::string> shown;
    ASSERT_TRUE(eventually([&] { return of_type<zc_core::events::TranscriptPreview>(log).size() == c.shown.size(); }));
    for (const auto& p : of_type<zc_core::events::TranscriptPreview>(log))
      shown.push_back(std::to_string(p.start_ms) + "-" + std::to_string(p.end_ms) + ":" + p.text);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(ChunkJobsTest, OnePreviewRunsAtATimeAndSkippedChunksAreNotQueued) {
  start_with_peer();
  auto adapter = std::make_shared<GatedAdapter>(std::vector<zc_asr::AsrSegment>{{"so far", 0, 300, {}}});
  engine_->router()->set_local(adapter);
  auto s = spec({16000, 16});
  s.mode = zc_core::SummaryMode::kLive;
  s.id = new_recording_row(s.format, "mic", std::nullopt, "live");
  // The test calls the task directly, and nothing here reads this queue. The receiver stays in
  // scope until the test ends.
  auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(8);
  auto handle = std::make_shared<session::SessionHandle>(s, std::move(tx));
  auto [stopped, signal] = zc_runtime::oneshot<bool>();
  // The task is built by hand with its own recorder thread, so the test decides exactly when audio
  // arrives and when the recording pauses.
  session::SessionTask task(engine_, s.id, s.title, engine_->session_dir(s.id), s.mode,
                            session::RecorderThread::start(
                                s.id, zc_recorder::SegmentWriter(engine_->session_dir(s.id), 0, 0, s.format),
                                16000, 16, [](const auto&) {}, std::move(stopped)),
                            handle, zc_audio::StreamResampler(16000));
  // Ten seconds of speech: the preview chunker closes a chunk about every second.
  auto feed = [&](double seconds) {
    // Repeats the spoken sentences until there is enough, cuts to the exact length and passes it
    // on in blocks of 1600 samples, 100 ms each. Ten seconds are 160000 samples, or 100 calls, fed
    // much faster than real time.
    std::vector<float> speech;
    while (speech.size() < static_cast<std::size_t>(seconds * 16000))
      for (const auto& sp : spoken(16000)) speech.insert(speech.end(), sp.samples.begin(), sp.samples.end());
    speech.resize(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t at = 0; at < speech.size(); at += 1600)
      task.on_audio(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                       speech.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, speech.size()))));
  };
  feed(10);
  ASSERT_TRUE(eventually([&] { return adapter->calls.load() == 1; }));  // starts on the runtime
  // Gives a second preview time to start if the slot did not hold it back. About ten chunks have
  // closed by now and only the first may have reached the adapter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(adapter->calls.load(), 1);
  adapter->open = true;
  // Getting the slot proves that the held preview has ended. The test then owns the slot and has
  // to return it, or the next feed could not start a preview.
  ASSERT_TRUE(eventually([&] { return task.jobs->try_begin_preview(); }));
  task.jobs->end_preview();
  EXPECT_EQ(adapter->calls.load(), 1);  // the chunks skipped meanwhile are gone
  feed(3);
  ASSERT_TRUE(eventually([&] { return task.jobs->try_begin_preview(); }));  // the last one ended
  task.jobs->end_preview();
  // Read only after the running preview has ended, so the number is settled before the pause. Only
  // a lower bound is checked, as timing decides how many of the new chunks find the slot free.
  const int resumed = adapter->calls.load();
  EXPECT_GE(resumed, 2);
  // Pausing stops previews.
  task.set_paused(true);
  feed(3);
  EXPECT_EQ(adapter->calls.load(), resumed);
  // The fed speech may also have produced chunk jobs. They are waited for here, before the task
  // and the engine are taken down.
  ASSERT_TRUE(eventually([&] { return task.jobs->pending() == 0; }, 30s));
}

}  // namespace
}  // namespace zc_engine::testing
