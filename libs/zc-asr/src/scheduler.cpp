/*
 * Runs transcription jobs on an adapter with a cap on how many run at once. Submitted jobs wait in
 * queues grouped by pass and key; a single dispatcher coroutine takes a permit, pops a job and
 * spawns it, and the permit travels with the job until it ends. The submitter holds a oneshot
 * receiver, on which a result, a failure or a closed channel arrives. Submitters, cancellers and
 * the dispatcher share the queues under one mutex, while the adapter pointer has its own.
 */
#include "zc_asr/scheduler.hpp"

#include <algorithm>

#include "zc_runtime/runtime.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr {

std::string_view to_string(Pass pass) {
  switch (pass) {
    case Pass::live:
      return "live";
    case Pass::after:
      return "after";
    case Pass::backfill:
      return "backfill";
  }
  return "live";
}

// The first pass with work, in the map's iteration order, wins, so later passes wait while an
// earlier one has jobs. With keys a, b and c and b served last, the next job comes from c, and the
// one after that wraps to a.
std::optional<Job> Queues::pop() {
  for (auto& [pass, keys] : by_pass) {
    // Popping can leave an empty queue behind; it has to go before front() is called below.
    std::erase_if(keys, [](const auto& entry) { return entry.second.empty(); });
    if (keys.empty()) continue;
    // Recordings take turns: the next key after the one served last, wrapping to the smallest.
    auto it = keys.end();
    if (const auto last = last_served.find(pass); last != last_served.end())
      it = keys.upper_bound(last->second);
    if (it == keys.end()) it = keys.begin();
    Job job = std::move(it->second.front());
    it->second.pop_front();
    last_served[pass] = it->first;
    return job;
  }
  return std::nullopt;
}

// A concurrency of 0 becomes 1, because without a permit the dispatcher could never start a job.
Scheduler::Scheduler(boost::asio::any_io_executor executor, AsrAdapterPtr adapter,
                     std::uint64_t concurrency)
    : executor_(std::move(executor)),
      adapter_(std::move(adapter)),
      permits_(std::make_shared<zc_runtime::Semaphore>(
          static_cast<std::size_t>(std::max<std::uint64_t>(concurrency, 1)))) {}

std::shared_ptr<Scheduler> Scheduler::create(boost::asio::any_io_executor executor,
                                             AsrAdapterPtr adapter, std::uint64_t concurrency) {
  std::shared_ptr<Scheduler> scheduler(
      new Scheduler(executor, std::move(adapter), concurrency));
  // The pointer is a coroutine parameter, so the frame keeps the scheduler alive for as long as
  // dispatch() runs.
  auto run = [](std::shared_ptr<Scheduler> self) -> Task<void> { co_await self->dispatch(); };
  scheduler->dispatcher_ =
      zc_runtime::spawn_task(executor, run(scheduler), [end = scheduler->dispatcher_end_] {
        std::lock_guard lock(end->mu);
        end->ended = true;
        end->cv.notify_all();
      });
  return scheduler;
}

zc_runtime::OneshotReceiver<JobResult> Scheduler::submit(std::string key, Pass pass,
                                                         std::uint64_t start_ms,
                                                         std::vector<float> samples,
                                                         std::optional<std::string> lang) {
  auto [sender, receiver] = zc_runtime::oneshot<JobResult>();
  {
    std::lock_guard lock(queues_mu_);
    // The lookup reads key before the next statement moves it into the job.
    auto& queue = queues_.by_pass[pass][key];
    queue.push_back(Job{std::move(key), std::move(samples), std::move(lang), start_ms,
                        std::move(sender), pass});
  }
  wake_.notify_one();
  return std::move(receiver);
}

// Reaches queued jobs only; one that was already popped keeps running and still replies.
void Scheduler::cancel(std::string_view key, Pass pass) {
  std::deque<Job> dropped;  // replies close after the unlock
  std::lock_guard lock(queues_mu_);
  const auto p = queues_.by_pass.find(pass);
  if (p == queues_.by_pass.end()) return;
  if (const auto k = p->second.find(key); k != p->second.end()) {
    dropped = std::move(k->second);
    p->second.erase(k);
  }
}

void Scheduler::cancel_all(std::string_view key) {
  std::vector<std::deque<Job>> dropped;
  std::lock_guard lock(queues_mu_);
  for (auto& [pass, keys] : queues_.by_pass) {
    if (const auto k = keys.find(key); k != keys.end()) {
      dropped.push_back(std::move(k->second));
      keys.erase(k);
    }
  }
}

// Counts waiting jobs over all passes, not those already started.
std::size_t Scheduler::pending(std::string_view key) const {
  std::size_t n = 0;
  std::lock_guard lock(queues_mu_);
  for (const auto& [pass, keys] : queues_.by_pass) {
    if (const auto k = keys.find(key); k != keys.end()) n += k->second.size();
  }
  return n;
}

AsrAdapterPtr Scheduler::adapter() const {
  std::lock_guard lock(adapter_mu_);
  return adapter_;
}

void Scheduler::stop() {
  // The wait below would block a worker thread that the dispatcher may need in order to end.
  if (zc_runtime::Runtime::current())
    throw zc_core::Error("Scheduler::stop called from a runtime worker thread");
  request_stop();
  std::unique_lock lock(dispatcher_end_->mu);
  dispatcher_end_->cv.wait(lock, [end = dispatcher_end_.get()] { return end->ended; });
}

// Turns a closed channel, as left by a cancelled job, into an error result. The receiver is held
// by reference and must outlive the coroutine.
Task<JobResult> result_of(zc_runtime::OneshotReceiver<JobResult>& receiver) {
  try {
    co_return co_await receiver.receive();
  } catch (const zc_runtime::ChannelClosed&) {
  }
  co_return JobResult(std::make_exception_ptr(zc_core::Error("scheduler dropped job")));
}

void Scheduler::request_stop() {
  dispatcher_.cancel();
}

Task<void> Scheduler::dispatch() {
  for (;;) {
    // The permit comes first, so a job leaves the queue only when it can start at once.
    zc_runtime::SemaphorePermit permit = co_await permits_->acquire();
    std::optional<Job> job;
    for (;;) {
      {
        // The lock covers the pop alone, so it is never held while the coroutine is suspended.
        std::lock_guard lock(queues_mu_);
        job = queues_.pop();
      }
      if (job) break;
      co_await wake_.notified();
    }
    zc_runtime::spawn(executor_, run_job(adapter(), std::move(*job), std::move(permit)));
  }
}

Task<void> Scheduler::run_job(AsrAdapterPtr adapter, Job job, zc_runtime::SemaphorePermit permit) {
  std::optional<JobResult> result;
  try {
    result.emplace(co_await adapter->transcribe_output(job.samples, job.lang));
  } catch (...) {
    // A failed transcription becomes the job's result, so the waiter learns the cause and the
    // reply is still sent.
    result.emplace(std::current_exception());
  }
  job.reply.send(std::move(*result));  // false when nobody listens any more: dropped
  // Dropping the permit lets the dispatcher start the next job.
  (void)permit;
}

}  // namespace zc_asr
