// The session task's tick: audio the queue refused becomes a "backpressure" gap where the
// producer stood, and a live recording past the daily cap switches to after mode.
#include "../src/session/task.hpp"
#include "zc_test/engine_fixture.hpp"

namespace zc_engine::testing {
namespace {

class SessionTaskTest : public EngineTest {
 protected:
  // A task over a handle whose queue nobody reads, as when the session falls behind.
  std::unique_ptr<session::SessionTask> make_task(zc_core::SummaryMode mode) {
    auto s = spec({16000, 16});
    s.mode = mode;
    s.id = new_recording_row(s.format, "mic", std::nullopt, std::string(zc_core::to_string(mode)));
    auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(4);
    queue_.emplace(std::move(rx));
    handle_ = std::make_shared<session::SessionHandle>(s, std::move(tx));
    auto [stopped, signal] = zc_runtime::oneshot<bool>();
    auto recorder = session::RecorderThread::start(
        s.id, zc_recorder::SegmentWriter(engine_->session_dir(s.id), 0, 0, s.format), 16000, 16,
        [](const auto&) {}, std::move(stopped));
    return std::make_unique<session::SessionTask>(engine_, s.id, s.title,
                                                  engine_->session_dir(s.id), mode,
                                                  std::move(recorder), handle_,
                                                  zc_audio::StreamResampler(16000));
  }

  std::optional<zc_runtime::QueueReceiver<session::SessionMsg>> queue_;
  std::shared_ptr<session::SessionHandle> handle_;
};

TEST_F(SessionTaskTest, RefusedAudioIsAGapFromWhereTheProducerStood) {
  start();
  auto task = make_task(zc_core::SummaryMode::kOff);
  for (int i = 0; i < 6; ++i) handle_->push_audio(std::vector<float>(1600, 0.1f));
  // Four blocks queued (400 ms), two refused; the session itself has processed nothing yet.
  task->on_tick();
  auto gaps = engine_->store()->gaps(task->id);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0], (zc_store::Gap{400, 600, "backpressure"}));
  // Nothing new refused: no new gap.
  task->on_tick();
  EXPECT_EQ(engine_->store()->gaps(task->id).size(), 1u);
  (void)queue_->try_receive();
  handle_->push_audio(std::vector<float>(1600, 0.1f));  // takes the freed place
  handle_->push_audio(std::vector<float>(3200, 0.1f));  // refused at 500 ms
  task->on_tick();
  gaps = engine_->store()->gaps(task->id);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[1], (zc_store::Gap{500, 700, "backpressure"}));
}

TEST_F(SessionTaskTest, ALiveRecordingPastTheDailyCapSwitchesToAfter) {
  auto config = offline_config();
  config.daily_usd_cap = 1.0;
  start(config);
  EventLog log(rt_, *engine_);
  auto task = make_task(zc_core::SummaryMode::kLive);
  task->on_tick();
  engine_->store()->add_usage(std::nullopt, "model", "tokens", 10, 1.0);
  task->on_tick();
  task->on_tick();  // already after: once only
  EXPECT_EQ(task->mode, zc_core::SummaryMode::kAfter);
  EXPECT_EQ(engine_->store()->session(task->id)->summary_mode, "after");
  ASSERT_TRUE(eventually([&] { return log.statuses(task->id).size() == 2; }));
  EXPECT_EQ(log.statuses(task->id),
            (std::vector<std::string>{"capturing/budget_exceeded: switched to after",
                                      "capturing/mode: after"}));
}

}  // namespace
}  // namespace zc_engine::testing
