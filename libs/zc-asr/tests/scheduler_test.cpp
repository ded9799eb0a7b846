#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zc_asr/scheduler.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"

namespace {

using namespace zc_asr;
using namespace std::chrono_literals;

// An adapter whose transcriptions start at once, record their chunk's tag (the first sample) and
// then wait until the test lets them finish.
class GateAsr final : public AsrAdapter {
 public:
  std::string id() const override { return "gate"; }
  double usd_per_minute() const override { return 0.0; }
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string>) override {
    const int tag = static_cast<int>(audio[0]);
    {
      std::lock_guard lock(mu_);
      started_.push_back(tag);
      max_running_ = std::max(max_running_, ++running_);
    }
    started_changed_.notify_all();
    // Counts the transcription as over however it ends, cancelled included.
    struct Ended {
      GateAsr* self;
      ~Ended() {
        std::lock_guard lock(self->mu_);
        --self->running_;
      }
    } ended{this};
    auto permit = co_await gate_.acquire();
    permit.forget();
    co_return std::vector<AsrSegment>{AsrSegment{"chunk " + std::to_string(tag), 0, 1, {}}};
  }

  void release(std::size_t n) { gate_.add_permits(n); }
  std::vector<int> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits until `n` transcriptions have started; false after 30 seconds.
  bool wait_started(std::size_t n) const {
    std::unique_lock lock(mu_);
    return started_changed_.wait_for(lock, 30s, [&] { return started_.size() >= n; });
  }

 private:
  zc_runtime::Semaphore gate_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable started_changed_;
  std::vector<int> started_;
  int running_ = 0;
  int max_running_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : runtime_(zc_runtime::RuntimeOptions{2, 2}) { runtime_.start(); }
  ~SchedulerTest() override {
    if (scheduler_) scheduler_->stop();
    gate_->release(1000);
    runtime_.stop();
  }

  void start(std::uint64_t concurrency) {
    scheduler_ = Scheduler::create(runtime_.executor(), gate_, concurrency);
  }
  zc_runtime::OneshotReceiver<JobResult> submit(const std::string& key, Pass pass, int tag) {
    return scheduler_->submit(key, pass, 0, std::vector<float>(160, static_cast<float>(tag)),
                              std::nullopt);
  }
  std::string result_text(zc_runtime::OneshotReceiver<JobResult>& rx) {
    auto result = runtime_.block_on(rx.receive());
    return result.get().segments.at(0).text;
  }

  zc_runtime::Runtime runtime_;
  std::shared_ptr<GateAsr> gate_ = std::make_shared<GateAsr>();
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, ConcurrencyLimitKeepsSubmissionOrder) {
  start(3);
  std::vector<zc_runtime::OneshotReceiver<JobResult>> replies;
  for (int i = 1; i <= 5; ++i) replies.push_back(submit("rec", Pass::live, i));
  ASSERT_TRUE(gate_->wait_started(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_->started(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(scheduler_->pending("rec"), 2u);

  gate_->release(1);
  ASSERT_TRUE(gate_->wait_started(4));
  gate_->release(4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result_text(replies[i]), "chunk " + std::to_string(i + 1));
  EXPECT_EQ(gate_->started(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(gate_->max_running(), 3);
  EXPECT_EQ(scheduler_->pending("rec"), 0u);
}

TEST_F(SchedulerTest, ZeroConcurrencyRunsOneAtATime) {
  start(0);
  auto a = submit("rec", Pass::live, 1);
  auto b = submit("rec", Pass::live, 2);
  ASSERT_TRUE(gate_->wait_started(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_->started().size(), 1u);
  gate_->release(2);
  EXPECT_EQ(result_text(a), "chunk 1");
  EXPECT_EQ(result_text(b), "chunk 2");
  EXPECT_EQ(gate_->max_running(), 1);
}

// With one slot held by a running chunk, what waits starts by pass first, then by turns.
TEST_F(SchedulerTest, PassPriorityThenRoundRobinBetweenRecordings) {
  start(1);
  auto filler = submit("0", Pass::live, 100);
  ASSERT_TRUE(gate_->wait_started(1));
  std::vector<zc_runtime::OneshotReceiver<JobResult>> replies;
  replies.push_back(submit("a", Pass::backfill, 7));
  replies.push_back(submit("a", Pass::after, 6));
  replies.push_back(submit("a", Pass::live, 1));
  replies.push_back(submit("a", Pass::live, 2));
  replies.push_back(submit("b", Pass::live, 3));
  replies.push_back(submit("c", Pass::live, 4));
  EXPECT_EQ(scheduler_->pending("a"), 4u);

  gate_->release(100);
  for (auto& rx : replies) runtime_.block_on(rx.receive());
  // a1, b1, c1, a2 take turns in the live pass; then the after pass, then backfill.
  EXPECT_EQ(gate_->started(), (std::vector<int>{100, 1, 3, 4, 2, 6, 7}));
}

TEST_F(SchedulerTest, NewRecordingWaitsForItsTurn) {
  start(1);
  auto filler = submit("x", Pass::live, 100);
  ASSERT_TRUE(gate_->wait_started(1));
  // "b" is served, then "a" arrives while "c" is queued: "c" comes first after "b".
  auto b = submit("b", Pass::live, 1);
  auto c = submit("c", Pass::live, 2);
  gate_->release(1);  // filler ends; "b" starts ("x" served last, no greater key: smallest)
  ASSERT_TRUE(gate_->wait_started(2));
  auto a = submit("a", Pass::live, 3);
  gate_->release(100);
  for (auto* rx : {&b, &c, &a}) runtime_.block_on(rx->receive());
  EXPECT_EQ(gate_->started(), (std::vector<int>{100, 1, 2, 3}));
}

TEST_F(SchedulerTest, CancelDropsQueuedJobsOnly) {
  start(1);
  auto running = submit("r", Pass::live, 1);
  ASSERT_TRUE(gate_->wait_started(1));
  auto live = submit("r", Pass::live, 2);
  auto after = submit("r", Pass::after, 3);
  auto backfill = submit("r", Pass::backfill, 4);
  auto other = submit("s", Pass::live, 5);
  EXPECT_EQ(scheduler_->pending("r"), 3u);
  EXPECT_EQ(scheduler_->pending("unknown"), 0u);

  scheduler_->cancel("r", Pass::live);
  EXPECT_EQ(scheduler_->pending("r"), 2u);
  EXPECT_THROW(runtime_.block_on(live.receive()), zc_runtime::ChannelClosed);

  scheduler_->cancel_all("r");
  EXPECT_EQ(scheduler_->pending("r"), 0u);
  EXPECT_THROW(runtime_.block_on(after.receive()), zc_runtime::ChannelClosed);
  EXPECT_THROW(runtime_.block_on(backfill.receive()), zc_runtime::ChannelClosed);
  EXPECT_EQ(scheduler_->pending("s"), 1u);

  gate_->release(10);
  EXPECT_EQ(result_text(running), "chunk 1");  // a running job still delivers
  EXPECT_EQ(result_text(other), "chunk 5");
  EXPECT_EQ(gate_->started(), (std::vector<int>{1, 5}));
}

// The dispatcher waits for a permit while the only slot is busy; stopping ends it, and with it the
// scheduler's last reference to itself.
TEST_F(SchedulerTest, StopReturnsOnceTheDispatcherHasEnded) {
  start(1);
  auto running = submit("r", Pass::live, 1);
  ASSERT_TRUE(gate_->wait_started(1));
  auto queued = submit("r", Pass::live, 2);
  std::weak_ptr<Scheduler> watch = scheduler_;
  // Waiting on a worker thread could wait for itself.
  EXPECT_THROW(runtime_.block_on([&]() -> Task<void> {
    scheduler_->stop();
    co_return;
  }),
               zc_core::Error);
  scheduler_->stop();
  scheduler_->stop();  // a second stop does nothing
  scheduler_.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(runtime_.block_on(queued.receive()), zc_runtime::ChannelClosed);
  gate_->release(1);
  EXPECT_EQ(result_text(running), "chunk 1");  // a running job still delivers
}

// Each transcription takes 2 ms of timer wait; counts those in progress, cancelled ones included.
class TimedAsr final : public AsrAdapter {
 public:
  std::string id() const override { return "timed"; }
  double usd_per_minute() const override { return 0.0; }
  Task<std::vector<AsrSegment>> transcribe(std::span<const float>,
                                           std::optional<std::string>) override {
    ++running;
    struct Ended {
      std::atomic<int>* n;
      ~Ended() { --*n; }
    } ended{&running};
    co_await zc_runtime::sleep(2ms);
    co_return std::vector<AsrSegment>{};
  }
  std::atomic<int> running{0};
};

// The desktop quits while recordings still submit chunks: the runtime stops first (ending the
// dispatcher and every transcription), is destroyed, and the recordings submit a little longer.
TEST(SchedulerTeardown, QuittingWhileRecordingsStillSubmit) {
  auto adapter = std::make_shared<TimedAsr>();
  std::weak_ptr<Scheduler> watch;
  std::atomic<bool> recording{true};
  std::atomic<int> submitted{0};
  // Whether the recording's submissions reach `n` within 30 seconds.
  const auto submitted_at_least = [&](int n) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (submitted < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  std::thread recorder;
  {
    zc_runtime::Runtime runtime(zc_runtime::RuntimeOptions{2, 2});
    runtime.start();
    auto scheduler = Scheduler::create(runtime.executor(), adapter, 3);
    watch = scheduler;
    recorder = std::thread([scheduler, &recording, &submitted] {
      std::vector<zc_runtime::OneshotReceiver<JobResult>> replies;
      for (int i = 0; recording; ++i) {
        replies.push_back(scheduler->submit(i % 2 ? "a" : "b", Pass::live, 0,
                                            std::vector<float>(160, 0.5f), std::nullopt));
        ++submitted;
        std::this_thread::sleep_for(1ms);
      }
    });
    const bool submitting = submitted_at_least(20);
    runtime.stop();
    EXPECT_TRUE(submitting) << "the recording could not submit";
    EXPECT_EQ(adapter->running.load(), 0);  // every transcription has ended
  }
  // Submitting still returns once the runtime is gone; a submit that blocked would hang the
  // join below, so the test ends the program instead.
  if (!submitted_at_least(submitted + 20)) {
    ADD_FAILURE() << "a submit blocked after the runtime ended";
    std::abort();
  }
  recording = false;
  recorder.join();
  EXPECT_TRUE(watch.expired());
}

TEST_F(SchedulerTest, AdapterErrorsTravelThroughTheReply) {
  class Failing final : public AsrAdapter {
   public:
    std::string id() const override { return "failing"; }
    double usd_per_minute() const override { return 0; }
    Task<std::vector<AsrSegment>> transcribe(std::span<const float>,
                                             std::optional<std::string>) override {
      throw QuotaExceeded();
      co_return std::vector<AsrSegment>{};
    }
  };
  scheduler_ = Scheduler::create(runtime_.executor(), std::make_shared<Failing>(), 2);
  auto rx = submit("r", Pass::live, 1);
  auto result = runtime_.block_on(rx.receive());
  ASSERT_FALSE(result.ok());
  EXPECT_THROW(result.get(), QuotaExceeded);
  EXPECT_EQ(scheduler_->adapter()->id(), "failing");
}

}  // namespace
