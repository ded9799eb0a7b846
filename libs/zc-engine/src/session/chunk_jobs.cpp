// One job per submitted speech chunk: the scheduler's answer, the chain's turn, the speaker labels
// and the stored events (or the failure queue), then the live watermark.
#include "chunk_jobs.hpp"

#include <chrono>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/transcript_writes.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {
constexpr auto kRecheck = std::chrono::seconds(5);
}  // namespace

struct ChunkJobs::Job {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  zc_asr::Pass pass = zc_asr::Pass::live;
  bool supersede = false;
  zc_runtime::OneshotReceiver<zc_asr::JobResult> result;
  std::optional<zc_runtime::OneshotReceiver<bool>> predecessor;
  zc_runtime::OneshotSender<bool> completion;
};

ChunkJobs::ChunkJobs(std::shared_ptr<Engine> engine, std::string id)
    : engine_(std::move(engine)), id_(std::move(id)) {}

void ChunkJobs::set_insight_queue(zc_runtime::QueueSender<TranscriptBatch> sender) {
  std::lock_guard lock(insight_mu_);
  insight_tx_.emplace(std::move(sender));
}

bool ChunkJobs::has_insight_queue() const {
  std::lock_guard lock(insight_mu_);
  return insight_tx_.has_value();
}

void ChunkJobs::send_batch(TranscriptBatch batch) {
  if (batch.empty()) return;
  std::lock_guard lock(insight_mu_);
  if (insight_tx_) (void)insight_tx_->try_send(std::move(batch));
}

void ChunkJobs::close_insight_queue() {
  std::optional<zc_runtime::QueueSender<TranscriptBatch>> sender;
  {
    std::lock_guard lock(insight_mu_);
    sender.swap(insight_tx_);
  }
}

void ChunkJobs::submit(const zc_vad::SpeechChunk& chunk, zc_asr::Pass pass, bool supersede) {
  if (closed()) return;
  auto result = engine_->scheduler()->submit(id_, pass, chunk.start_ms, chunk.samples, std::nullopt);
  auto [completion, completed] = zc_runtime::oneshot<bool>();
  std::optional<zc_runtime::OneshotReceiver<bool>> predecessor;
  {
    std::lock_guard lock(chains_mu_);
    auto& chain = pass == zc_asr::Pass::backfill ? chain_backfill_ : chain_live_;
    predecessor = std::exchange(chain, std::move(completed));
  }
  pending_.fetch_add(1);
  auto job = std::make_shared<Job>(Job{chunk.samples, static_cast<std::int64_t>(chunk.start_ms),
                                       static_cast<std::int64_t>(chunk.end_ms), pass, supersede,
                                       std::move(result), std::move(predecessor),
                                       std::move(completion)});
  zc_runtime::spawn(engine_->executor(), run(shared_from_this(), std::move(job)));
}

void ChunkJobs::end_work() {
  pending_.fetch_sub(1);
  // Wakes the waiters there are, and leaves one wake-up for a waiter about to park.
  pending_changed_.notify_waiters();
  pending_changed_.notify_one();
}

std::int64_t ChunkJobs::settle(std::int64_t end_ms) {
  std::int64_t old = settled_until_ms_.load(std::memory_order_acquire);
  while (old < end_ms &&
         !settled_until_ms_.compare_exchange_weak(old, end_ms, std::memory_order_acq_rel)) {
  }
  return std::max(old, end_ms);
}

boost::asio::awaitable<void> ChunkJobs::wait_below(std::uint64_t limit) {
  while (pending_.load() > limit) {
    auto woken = pending_changed_.notified();
    (void)co_await zc_runtime::with_timeout(std::move(woken), kRecheck);
  }
}

boost::asio::awaitable<void> ChunkJobs::wait_pending() { co_await wait_below(0); }

boost::asio::awaitable<void> ChunkJobs::run(std::shared_ptr<ChunkJobs> self,
                                            std::shared_ptr<Job> job) {
  // Whatever happens, the job ends: its successor may store, finishing may go on.
  struct End {
    ChunkJobs& jobs;
    Job& job;
    ~End() {
      job.completion.send(true);
      jobs.end_work();
    }
  } end{*self, *job};

  const auto began = std::chrono::steady_clock::now();
  zc_asr::JobResult result = co_await zc_asr::result_of(job->result);
  if (job->predecessor) {
    try {
      (void)co_await job->predecessor->receive();
    } catch (const zc_runtime::ChannelClosed&) {
      // A predecessor that ended without a word has ended all the same.
    }
  }

  const auto& engine = self->engine_;
  const std::string& id = self->id_;
  std::size_t stored = 0;
  if (!result.ok()) {
    // A cancelled recording is about to be thrown away: what it dropped is no failure to retry
    // or to announce.
    if (!self->closed()) {
      record_asr_failure(engine, id, job->start_ms, job->end_ms, job->pass, result.error());
      // After its note: a success meanwhile must not announce "asr_ok" ahead of the failure.
      self->asr_failed_.store(true);
    }
  } else {
    // A window shows the failure until transcription works again.
    if (self->asr_failed_.exchange(false)) {
      auto ok = [engine, id] { engine->note(id, "asr_ok"); };
      co_await zc_runtime::blocking(std::move(ok));
    }
    zc_asr::AsrOutput& output = result.get();
    std::vector<std::optional<std::int64_t>> speakers;
    try {
      speakers = co_await speakers::label(std::move(job->samples), engine, id, output.segments, job->start_ms,
                                          job->pass == zc_asr::Pass::live);
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")->warn("speaker labels failed session={} error={}", id, e.what());
    }
    auto events = store_segments(engine, id, job->start_ms, job->end_ms, output, speakers,
                                 job->pass, job->supersede);
    stored = events.size();
    self->send_batch(std::move(events));
    if (job->pass == zc_asr::Pass::live) {
      const std::int64_t until = self->settle(job->end_ms);
      engine->emit(zc_core::events::TranscriptSettled{id, until});
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - began)
                      .count();
  zc_runtime::logger("zc_engine")
      ->debug("chunk transcribed session={} ms={} n={}", id, ms, stored);
}

}  // namespace zc_engine::session
