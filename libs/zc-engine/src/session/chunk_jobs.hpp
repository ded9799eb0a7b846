#pragma once
// ChunkJobs: the transcription work of one recording in flight. The session task submits speech
// chunks; each becomes a job on the runtime that waits for the scheduler's answer and then for
// its predecessor in its chain, so that a chain stores its results in submission order while the
// transcriptions run in parallel. Live and after chunks share one chain, backfill chunks have
// their own. Shared between the session task, its jobs and its previews; thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/scheduler.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::session {

class ChunkJobs : public std::enable_shared_from_this<ChunkJobs> {
 public:
  ChunkJobs(std::shared_ptr<Engine> engine, std::string id);
  ChunkJobs(const ChunkJobs&) = delete;
  ChunkJobs& operator=(const ChunkJobs&) = delete;

  // Queues the chunk at the scheduler and starts its job (nothing once closed). With `supersede`
  // its segments replace the current live events of its range.
  void submit(const zc_vad::SpeechChunk& chunk, zc_asr::Pass pass, bool supersede);

  // From now on submit() drops every chunk (a cancelled recording).
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

  // Jobs started and not yet ended.
  std::uint64_t pending() const { return pending_.load(); }
  // Returns once no job is pending; re-checks at least every 5 s should a wake-up be lost.
  boost::asio::awaitable<void> wait_pending();
  // Returns once at most `limit` jobs are pending: whole-archive passes submit as the scheduler
  // drains, so that a long recording's audio never waits in memory all at once.
  boost::asio::awaitable<void> wait_below(std::uint64_t limit);

  // Counts work outside a job that finishing must wait for (a backfill being read).
  void begin_work() { pending_.fetch_add(1); }
  void end_work();

  // Everything of the live transcript before this position is final.
  std::int64_t settled_until_ms() const { return settled_until_ms_.load(std::memory_order_acquire); }
  // Raises the watermark to `end_ms` (a larger value stays) and returns the watermark.
  std::int64_t settle(std::int64_t end_ms);

  // Sets the preview flag; false when a preview already ran.
  bool try_begin_preview() { return !preview_busy_.exchange(true); }
  void end_preview() { preview_busy_.store(false); }

  // The live insight loop's queue: set once live mode starts; stored events go there in one
  // batch per chunk (or caption line). A batch sent without a queue, or to a closed one, is lost.
  void set_insight_queue(zc_runtime::QueueSender<TranscriptBatch> sender);
  bool has_insight_queue() const;
  void send_batch(TranscriptBatch batch);
  // Drops the sending end: the loop runs its last round and ends.
  void close_insight_queue();

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  const std::string& id() const { return id_; }

 private:
  struct Job;
  static boost::asio::awaitable<void> run(std::shared_ptr<ChunkJobs> self, std::shared_ptr<Job> job);

  const std::shared_ptr<Engine> engine_;
  const std::string id_;
  std::atomic<std::uint64_t> pending_{0};
  zc_runtime::Notify pending_changed_;
  std::atomic<std::int64_t> settled_until_ms_{0};
  std::atomic<bool> preview_busy_{false};
  std::atomic<bool> closed_{false};
  // Set by a failed transcription; the next one that succeeds clears it and says so ("asr_ok").
  std::atomic<bool> asr_failed_{false};
  mutable std::mutex insight_mu_;
  std::optional<zc_runtime::QueueSender<TranscriptBatch>> insight_tx_;
  std::mutex chains_mu_;
  // The completion of the latest job of each chain (live and after, backfill).
  std::optional<zc_runtime::OneshotReceiver<bool>> chain_live_;
  std::optional<zc_runtime::OneshotReceiver<bool>> chain_backfill_;
};

}  // namespace zc_engine::session
