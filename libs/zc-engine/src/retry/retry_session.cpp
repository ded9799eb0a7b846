// The retry of one recording's failed ranges: archived audio read back, transcribed again on the
// backfill pass, stored with the range's own pass; then the recovery announced and, for a finished
// recording, its speakers clustered again and its insights and final report rebuilt.
#include <deque>
#include <set>
#include <span>
#include <utility>

#include "../archive_segments.hpp"
#include "../final_report.hpp"
#include "archive_speech.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_engine/session/transcript_writes.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::retry {

namespace {

// Entries whose audio is queued at the scheduler ahead of the result awaited: enough to keep the
// scheduler busy, few enough that a long outage's backlog is never all in memory.
constexpr std::size_t kReadAhead = 64;

struct Queued {
  zc_store::AsrFailure entry;
  std::vector<float> audio;
  zc_runtime::OneshotReceiver<zc_asr::JobResult> result;
};

zc_asr::Pass pass_of(const std::string& text) {
  if (text == "after") return zc_asr::Pass::after;
  if (text == "backfill") return zc_asr::Pass::backfill;
  return zc_asr::Pass::live;
}

struct Archive {
  std::vector<zc_recorder::SegmentInfo> segments;
  bool has_final = false;
};

Archive read_archive_state(Engine& engine, const std::string& id) {
  Archive a;
  try {
    a.segments = segment_infos(engine.store()->segments(id));
  } catch (const std::exception&) {
  }
  try {
    for (const auto& e : engine.store()->transcript(id)) {
      if (e.state == "final") {
        a.has_final = true;
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return a;
}

// What the retry of one recording carries from entry to entry.
class SessionRetry {
 public:
  SessionRetry(std::shared_ptr<Engine> engine, std::string id, Archive archive)
      : engine_(std::move(engine)), id_(std::move(id)), archive_(std::move(archive)) {}

  // Reads the entry's audio and queues it at the scheduler; false when it is skipped.
  boost::asio::awaitable<bool> submit(const zc_store::AsrFailure& entry) {
    if (entry.end_ms > archive_end_ms(archive_.segments)) co_return false;
    if (!taken_.emplace(entry.start_ms, entry.pass).second) co_return false;
    std::vector<float> audio;
    try {
      auto read = [segments = archive_.segments, from = entry.start_ms, to = entry.end_ms] {
        return zc_recorder::read_range(std::span(segments), from, to);
      };
      audio = co_await zc_runtime::blocking(std::move(read));
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("Could not read archived audio for ASR retry session={} start_ms={} error={}",
                 id_, entry.start_ms, e.what());
      co_return false;
    }
    if (audio.empty()) co_return false;
    auto result = engine_->scheduler()->submit(id_, zc_asr::Pass::backfill,
                                               static_cast<std::uint64_t>(entry.start_ms), audio,
                                               std::nullopt);
    queued_.push_back(Queued{entry, std::move(audio), std::move(result)});
    co_return true;
  }

  std::size_t queued() const { return queued_.size(); }

  // Awaits the oldest queued entry's result and stores it, or counts one more failed attempt.
  boost::asio::awaitable<void> settle_oldest() {
    Queued job = std::move(queued_.front());
    queued_.pop_front();
    const zc_asr::Pass pass = pass_of(job.entry.pass);
    zc_asr::JobResult result = co_await zc_asr::result_of(job.result);
    if (!result.ok()) {
      session::record_asr_failure(engine_, id_, job.entry.start_ms, job.entry.end_ms, pass,
                                  result.error());
      co_return;
    }
    zc_asr::AsrOutput& output = result.get();
    const bool supersede = pass == zc_asr::Pass::after && archive_.has_final;
    std::vector<std::optional<std::int64_t>> labels;
    try {
      labels = co_await speakers::label(std::move(job.audio), engine_, id_, output.segments,
                                        job.entry.start_ms, false);
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("speaker labels failed session={} error={}", id_, e.what());
    }
    auto stored = session::store_segments(engine_, id_, job.entry.start_ms, job.entry.end_ms,
                                          output, labels, pass, supersede);
    for (auto& e : stored) retranscribed_.push_back(std::move(e));
    try {
      engine_->store()->delete_asr_failure(id_, job.entry.start_ms, job.entry.pass);
    } catch (const std::exception&) {
    }
  }

  std::vector<zc_core::TranscriptEvent>& retranscribed() { return retranscribed_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::string id_;
  Archive archive_;
  std::set<std::pair<std::int64_t, std::string>> taken_;
  std::deque<Queued> queued_;
  std::vector<zc_core::TranscriptEvent> retranscribed_;
};

// The insights of the speech that came back, then the report over the whole transcript; neither
// looks at the day's spending, as the recording was meant to have both.
boost::asio::awaitable<void> rebuild_insights_and_report(
    const std::shared_ptr<Engine>& engine, const std::string& id, const zc_store::SessionRow& row,
    std::vector<zc_core::TranscriptEvent> retranscribed) {
  co_await session::rebuild_insights(id, engine, std::move(retranscribed));
  if (auto error = co_await write_final_report(engine, id, row.title, false)) {
    zc_runtime::logger("zc_engine")
        ->warn("report after recovery failed session={} error={}", id, *error);
  }
}

// After the results: announces the recovery and, once nothing can be retried any more, redoes what
// a finished recording derives from its transcript.
boost::asio::awaitable<void> conclude(const std::shared_ptr<Engine>& engine, const std::string& id,
                                      std::vector<zc_core::TranscriptEvent> retranscribed) {
  zc_store::AsrFailureCounts counts;
  try {
    auto summary = engine->store()->asr_recovery_summary(id);
    if (auto found = summary.find(id); found != summary.end()) counts = found->second;
  } catch (const std::exception&) {
    co_return;
  }
  if (counts.ranges > counts.unrecoverable) co_return;
  std::optional<zc_store::SessionRow> row;
  try {
    row = engine->store()->session(id);
  } catch (const std::exception&) {
  }
  if (counts.ranges == 0) engine->note(id, "asr_recovered");
  if (counts.unrecoverable >= 1 && retranscribed.empty()) co_return;
  if (!row || engine->is_active(id)) co_return;
  if (row->status != "stopped" && row->status != "failed") co_return;
  auto cluster = [engine, id] { engine->finish_speakers(id); };
  try {
    co_await zc_runtime::blocking(std::move(cluster));
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")
        ->warn("speakers after recovery failed session={} error={}", id, e.what());
  }
  if (row->summary_mode == "off" || !engine->llm()) co_return;
  co_await rebuild_insights_and_report(engine, id, *row, std::move(retranscribed));
}

}  // namespace

boost::asio::awaitable<void> retry_session(std::vector<zc_store::AsrFailure> entries,
                                           std::shared_ptr<Engine> engine, std::string id) {
  auto read_state = [engine, id] { return read_archive_state(*engine, id); };
  SessionRetry retry(engine, id, co_await zc_runtime::blocking(std::move(read_state)));
  for (const auto& entry : entries) {
    if (!co_await retry.submit(entry)) continue;
    if (retry.queued() > kReadAhead) co_await retry.settle_oldest();
  }
  while (retry.queued() > 0) co_await retry.settle_oldest();
  co_await conclude(engine, id, std::move(retry.retranscribed()));
}

}  // namespace zc_engine::retry
