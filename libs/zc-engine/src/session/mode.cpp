// Summary mode and pause of a running recording: which speech chunker exists, what becomes of a
// half-cut chunk, which queued work is dropped, and the backfill of a switch into live mode.
#include <fmt/format.h>

#include "archive_pass.hpp"
#include "task.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/task.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

constexpr std::uint64_t kRate16k = 16000;

}  // namespace

void SessionTask::set_mode(zc_core::SummaryMode next) {
  if (next == mode) return;
  const auto old = std::exchange(mode, next);
  preview_chunker.reset();
  if (next == zc_core::SummaryMode::kLive) {
    start_live(true);
  } else if (old == zc_core::SummaryMode::kLive) {
    if (next == zc_core::SummaryMode::kOff) {
      engine->scheduler()->cancel(id, zc_asr::Pass::live);
      engine->scheduler()->cancel(id, zc_asr::Pass::backfill);
      chunker.reset();
    } else {
      flush_chunker();
    }
  }
  emit_status(current_status(), fmt::format("mode: {}", zc_core::to_string(next)));
}

void SessionTask::set_paused(bool pause) {
  paused = pause;
  preview_chunker.reset();
  silence_ms = 0;
  if (pause) {
    flush_chunker();
  } else if (mode == zc_core::SummaryMode::kLive && !chunker) {
    chunker.emplace(engine->vad_config(), samples_16k);
  }
  const std::string status = current_status();
  try {
    engine->store()->set_status(id, status, std::nullopt);
  } catch (const std::exception&) {
  }
  emit_status(status, std::nullopt);
}

void SessionTask::flush_chunker() {
  if (!chunker) return;
  auto last = chunker->finish();
  chunker.reset();
  if (last) submit(*last, zc_asr::Pass::live, false);
}

void SessionTask::start_live(bool backfill) {
  chunker.emplace(engine->vad_config(), samples_16k);
  start_insight_loop();
  if (backfill && samples_16k > 0) start_backfill();
}

void SessionTask::start_insight_loop(TranscriptBatch first) {
  if (jobs->has_insight_queue()) return;
  auto [sender, receiver] = zc_runtime::unbounded_queue<TranscriptBatch>();
  if (!first.empty()) (void)sender.try_send(std::move(first));
  jobs->set_insight_queue(std::move(sender));
  insight_task = zc_runtime::spawn(engine->executor(),
                                   insight_loop(id, engine, std::move(receiver), model_deadline));
}

void SessionTask::start_backfill() {
  // What the writer has archived by now, including segments it has not indexed yet.
  std::optional<zc_runtime::OneshotReceiver<Result<PausedAudio>>> snapshot;
  if (recorder) {
    auto [reply, answer] = zc_runtime::oneshot<Result<PausedAudio>>();
    recorder->send_paused_audio(std::move(reply));
    snapshot.emplace(std::move(answer));
  }
  // The recent audio ends where the recording stands now.
  AudioPiece tail{samples_16k - recent.size(), std::vector<float>(recent.begin(), recent.end())};
  const std::uint64_t until_ms = samples_16k * 1000 / kRate16k;

  jobs->begin_work();  // finishing waits for the backfill as for a chunk job
  auto work = [jobs = jobs, snapshot = std::move(snapshot), tail = std::move(tail),
               until_ms]() mutable -> boost::asio::awaitable<void> {
    struct Done {
      ChunkJobs& jobs;
      ~Done() { jobs.end_work(); }
    } done{*jobs};
    auto engine = jobs->engine();
    const std::string id = jobs->id();
    auto read_index = [engine, id] { return read_archive_index(*engine, id); };
    ArchiveIndex index = co_await zc_runtime::blocking(std::move(read_index));
    auto& segments = index.segments;
    if (snapshot) {
      try {
        auto written = co_await snapshot->receive();
        for (auto& s : written.get().segments) {
          const bool indexed = std::any_of(segments.begin(), segments.end(),
                                           [&](const auto& known) { return known.index == s.index; });
          if (!indexed) segments.push_back(std::move(s));
        }
        std::sort(segments.begin(), segments.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
      } catch (const std::exception&) {
        // The writer has ended: everything it wrote is indexed.
      }
    }
    ArchivePass pass{std::move(segments), std::move(tail), zc_asr::Pass::backfill,
                     index.has_transcript, until_ms};
    co_await run_archive_pass(jobs, std::move(pass), engine->vad_config());
  };
  zc_runtime::spawn(engine->executor(), std::move(work));
}

}  // namespace zc_engine::session
