#pragma once
// Scheduler: the one queue through which every speech chunk of every recording reaches the
// transcription adapter (the router). It bounds how many transcriptions run at once, serves live
// chunks before end-of-recording chunks and those before retried ones, and lets recordings take
// turns within a pass. Shared and thread-safe: submit, cancel and pending may be called from any
// task or thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/task.hpp"

namespace zc_asr {

// The transcription pass of a chunk, in order of priority.
enum class Pass : std::uint8_t { live = 0, after = 1, backfill = 2 };

// "live", "after" or "backfill", as the store keeps them.
std::string_view to_string(Pass pass);

// What a scheduled transcription delivers: the adapter's output or its error, unchanged.
class JobResult {
 public:
  JobResult() = default;  // an empty output
  JobResult(AsrOutput output) : value_(std::move(output)) {}
  JobResult(std::exception_ptr error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  // The output; rethrows the adapter's error.
  AsrOutput& get() {
    if (!ok()) std::rethrow_exception(std::get<1>(value_));
    return std::get<0>(value_);
  }
  // The error, or null on success.
  std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(value_); }

 private:
  std::variant<AsrOutput, std::exception_ptr> value_;
};

// One queued chunk.
struct Job {
  std::string key;  // the recording id
  std::vector<float> samples;  // mono 16 kHz
  std::optional<std::string> lang;
  std::uint64_t start_ms = 0;  // carried along, never used for ordering
  zc_runtime::OneshotSender<JobResult> reply;
  Pass pass = Pass::live;
};

// Awaits the result of a submitted job; a job the scheduler dropped before it ran (its receiver
// closed) is the failed result "scheduler dropped job".
Task<JobResult> result_of(zc_runtime::OneshotReceiver<JobResult>& receiver);

// The waiting jobs: per pass, per key (compared as byte strings), first in first out, and the
// key each pass served last.
struct Queues {
  std::map<Pass, std::map<std::string, std::deque<Job>, std::less<>>> by_pass;
  std::map<Pass, std::string> last_served;

  // The next job by pass priority and turn-taking between keys, or none.
  std::optional<Job> pop();
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Creates the scheduler over `adapter` and starts its dispatcher on `executor`; at most
  // max(concurrency, 1) transcriptions run at once. The dispatcher keeps the scheduler alive
  // until it ends: by stop(), or when the runtime it runs on stops.
  static std::shared_ptr<Scheduler> create(boost::asio::any_io_executor executor,
                                           AsrAdapterPtr adapter, std::uint64_t concurrency);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues a chunk and returns at once with the receiver of its result. A job dropped before it
  // starts (cancel, stop) closes the receiver (ChannelClosed).
  zc_runtime::OneshotReceiver<JobResult> submit(std::string key, Pass pass,
                                                std::uint64_t start_ms,
                                                std::vector<float> samples,
                                                std::optional<std::string> lang);
  // Drops the queued jobs of `key` in `pass`; running jobs finish and deliver.
  void cancel(std::string_view key, Pass pass);
  // Drops the queued jobs of `key` in every pass.
  void cancel_all(std::string_view key);
  // Queued (not started) jobs of `key` over all passes; 0 for an unknown key.
  std::size_t pending(std::string_view key) const;
  // The adapter jobs are dispatched to.
  AsrAdapterPtr adapter() const;

  // Stops dispatching (for shutdown and tests) and returns once the dispatcher has ended; queued
  // jobs stay queued (they are dropped with the scheduler), running jobs finish. Stopping again
  // returns at once. Blocks the calling thread, so it must not be called from a runtime worker
  // thread (zc_core::Error), and the runtime must have been started.
  void stop();
  // Tells the dispatcher to end and returns at once: for a runtime worker thread, where stop()
  // may not wait. The dispatcher keeps the scheduler alive until it has ended.
  void request_stop();

 private:
  Scheduler(boost::asio::any_io_executor executor, AsrAdapterPtr adapter,
            std::uint64_t concurrency);
  Task<void> dispatch();
  static Task<void> run_job(AsrAdapterPtr adapter, Job job, zc_runtime::SemaphorePermit permit);

  boost::asio::any_io_executor executor_;
  mutable std::mutex queues_mu_;
  Queues queues_;
  zc_runtime::Notify wake_;
  mutable std::mutex adapter_mu_;
  AsrAdapterPtr adapter_;
  std::shared_ptr<zc_runtime::Semaphore> permits_;
  zc_runtime::TaskHandle dispatcher_;
  struct DispatcherEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<DispatcherEnd> dispatcher_end_ = std::make_shared<DispatcherEnd>();
};

}  // namespace zc_asr
