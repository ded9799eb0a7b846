#include "resume_processing.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "archive_segments.hpp"
#include "final_report.hpp"
#include "retry/archive_speech.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_engine/session/transcript_writes.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/task.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

// Chunks queued at the scheduler ahead of the result awaited.
constexpr std::size_t kInFlight = 8;
// Speech that ends this little past what was transcribed is the tail of a chunk already done (the
// live chunker and a pass over the whole archive cut at slightly different places).
constexpr std::int64_t kDoneSlackMs = 1000;

// What a recording's stop left undone, read from the store and the archive.
struct Leftover {
  zc_store::SessionRow row;
  std::vector<zc_recorder::SegmentInfo> segments;
  std::vector<retry::SpeechRange> speech;  // archived speech never transcribed nor queued
  bool had_report = false;
};

// Throws the store's or the archive reader's error. Blocking.
Leftover read_leftover(Engine& engine, const std::string& id) {
  auto& store = *engine.store();
  auto row = store.session(id);
  if (!row) throw zc_core::Error("the recording is gone");
  Leftover left{std::move(*row), segment_infos(store.segments(id)), {}, false};
  // Live chunks store in the order they were cut, so what was transcribed (or failed and waits in
  // the retry queue) is everything up to the last of them; page captions are no transcription.
  std::int64_t done = 0;
  for (const auto& e : store.transcript(id))
    if (!e.engine.starts_with("caption:")) done = std::max(done, e.end_ms);
  for (const auto& f : store.archived_asr_failures(id)) done = std::max(done, f.end_ms);
  for (const auto& r : retry::archive_speech(left.segments, engine.vad_config()))
    if (r.end_ms > done + kDoneSlackMs) left.speech.push_back({std::max(r.start_ms, done), r.end_ms});
  const auto report = store.report(id);
  left.had_report = report && report->is_final;
  return left;
}

// The transcription of a recording's leftover speech, a few chunks at a time.
class Rest {
 public:
  Rest(std::shared_ptr<Engine> engine, std::string id, zc_asr::Pass pass,
       std::vector<zc_recorder::SegmentInfo> segments)
      : engine_(std::move(engine)), id_(std::move(id)), pass_(pass),
        segments_(std::move(segments)) {}

  boost::asio::awaitable<void> submit(const retry::SpeechRange& range) {
    std::vector<float> audio;
    try {
      auto read = [segments = segments_, from = range.start_ms, to = range.end_ms] {
        return zc_recorder::read_range(std::span(segments), from, to);
      };
      audio = co_await zc_runtime::blocking(std::move(read));
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("archived audio unreadable session={} start_ms={} error={}", id_, range.start_ms,
                 e.what());
      co_return;
    }
    if (audio.empty()) co_return;
    auto result = engine_->scheduler()->submit(id_, pass_,
                                               static_cast<std::uint64_t>(range.start_ms), audio,
                                               std::nullopt);
    queued_.push_back(Queued{range, std::move(audio), std::move(result)});
  }

  std::size_t queued() const { return queued_.size(); }

  // Awaits the oldest chunk's result and stores it, or queues its range for a retry.
  boost::asio::awaitable<void> settle_oldest() {
    Queued job = std::move(queued_.front());
    queued_.pop_front();
    zc_asr::JobResult result = co_await zc_asr::result_of(job.result);
    if (!result.ok()) {
      session::record_asr_failure(engine_, id_, job.range.start_ms, job.range.end_ms, pass_,
                                  result.error());
      co_return;
    }
    zc_asr::AsrOutput& output = result.get();
    std::vector<std::optional<std::int64_t>> labels;
    try {
      labels = co_await speakers::label(std::move(job.audio), engine_, id_, output.segments,
                                        job.range.start_ms, false);
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("speaker labels failed session={} error={}", id_, e.what());
    }
    auto stored = session::store_segments(engine_, id_, job.range.start_ms, job.range.end_ms,
                                          output, labels, pass_, false);
    for (auto& e : stored) stored_.push_back(std::move(e));
  }

  std::vector<zc_core::TranscriptEvent>& stored() { return stored_; }

 private:
  struct Queued {
    retry::SpeechRange range;
    std::vector<float> audio;
    zc_runtime::OneshotReceiver<zc_asr::JobResult> result;
  };

  std::shared_ptr<Engine> engine_;
  std::string id_;
  zc_asr::Pass pass_;
  std::vector<zc_recorder::SegmentInfo> segments_;
  std::deque<Queued> queued_;
  std::vector<zc_core::TranscriptEvent> stored_;
};

void store_and_announce(Engine& engine, const std::string& id, const std::string& status,
                        const std::optional<std::string>& detail) {
  try {
    engine.store()->set_status(id, status, std::nullopt);
  } catch (const std::exception& e) {
    // The row stays "processing": the next start takes it up again.
    zc_runtime::logger("zc_engine")
        ->error("status not stored session={} status={} error={}", id, status, e.what());
  }
  engine.emit(zc_core::events::Status{id, status, detail});
}

// The rest of one recording's finish.
boost::asio::awaitable<void> resume_one(std::shared_ptr<Engine> engine, std::string id) {
  auto log = zc_runtime::logger("zc_engine");
  engine->emit(zc_core::events::Status{id, "processing", std::nullopt});
  std::optional<Leftover> left;
  try {
    auto read = [engine, id] { return read_leftover(*engine, id); };
    left.emplace(co_await zc_runtime::blocking(std::move(read)));
  } catch (const std::exception& e) {
    log->warn("interrupted recording not resumed session={} error={}", id, e.what());
  }
  if (!left) {
    store_and_announce(*engine, id, "stopped", "app_restart");
    co_return;
  }
  log->info("resuming an interrupted recording session={} speech_ranges={}", id,
            left->speech.size());
  const zc_asr::Pass pass =
      left->row.summary_mode == "after" ? zc_asr::Pass::after : zc_asr::Pass::backfill;
  Rest rest(engine, id, pass, left->segments);
  for (const auto& range : left->speech) {
    co_await rest.submit(range);
    if (rest.queued() >= kInFlight) co_await rest.settle_oldest();
  }
  while (rest.queued() > 0) co_await rest.settle_oldest();
  const bool changed = !rest.stored().empty();

  auto cluster = [engine, id] { engine->finish_speakers(id); };
  try {
    co_await zc_runtime::blocking(std::move(cluster));
  } catch (const std::exception& e) {
    log->warn("speakers after an interrupted run failed session={} error={}", id, e.what());
  }
  if (engine->llm() && (changed || !left->had_report)) {
    if (changed) co_await session::rebuild_insights(id, engine, std::move(rest.stored()));
    auto error = co_await write_final_report(engine, id, left->row.title, true);
    if (error) {
      log->warn("report failed session={} error={}", id, *error);
      engine->emit(zc_core::events::Status{id, "stopping", "report_error: " + *error});
    }
  }
  store_and_announce(*engine, id, "stopped", left->row.failure);
}

boost::asio::awaitable<void> resume_all(std::weak_ptr<Engine> weak, std::vector<std::string> ids) {
  for (auto& id : ids) {
    auto engine = weak.lock();
    if (!engine) co_return;
    // The engine's last reference may be this one: it goes on the blocking pool, never on a
    // runtime thread, however the recording's work ends.
    struct Release {
      std::shared_ptr<Engine>& engine;
      ~Release() {
        boost::asio::post(zc_runtime::current_blocking_pool(), [e = std::move(engine)] {});
      }
    } release{engine};
    co_await resume_one(engine, std::move(id));
  }
}

}  // namespace

void resume_processing(const std::shared_ptr<Engine>& engine, std::vector<std::string> ids) {
  if (ids.empty()) return;
  zc_runtime::spawn(engine->executor(), resume_all(engine, std::move(ids)));
}

}  // namespace zc_engine
