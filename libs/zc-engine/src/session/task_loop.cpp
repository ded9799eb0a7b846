// The session loop: one recording's messages, its archive writer's stop signal and its
// one-second tick, taken one at a time until the recording stops.
//
// The loop does not park on its queue. A parked receiver makes every producer pay for a
// cross-thread wake-up of the runtime on every block, and producers are capture threads that
// must hand over a block in a few microseconds. Instead the loop takes whatever is ready and,
// when nothing is, looks again after a short pause: audio waits at most that long, control
// messages too, and a producer's push is a short lock and a queue append. The pause starts short
// after work and grows while nothing comes, so a burst of audio is taken in small steps (its
// blocks do not pile up in memory) and an idle recording costs a few wake-ups a second.
#include <array>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "task.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

// How long an idle loop waits before it looks at its sources again: from the first pause after
// work to the longest.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(20);

enum class Source { queue, writer, tick };

}  // namespace

boost::asio::awaitable<void> SessionTask::run(std::unique_ptr<SessionTask> task,
                                              zc_runtime::QueueReceiver<SessionMsg> queue,
                                              zc_runtime::OneshotReceiver<bool> writer_stopped) {
  // Whatever ends the task, the recording leaves the map and its capture stops.
  struct Release {
    SessionTask& task;
    ~Release() {
      task.handle->detach_capture();
      task.engine->forget(task.id);
    }
  } release{*task};

  zc_runtime::Interval ticks(co_await boost::asio::this_coro::executor, std::chrono::seconds(1),
                             zc_runtime::MissedTicks::burst);
  std::minstd_rand random(std::random_device{}());
  std::array<Source, 3> order{Source::queue, Source::writer, Source::tick};
  std::optional<std::string> stop;
  auto pause = kFirstPause;

  while (!stop) {
    // A tab whose feed is away keeps its time running with silence, queued as it falls due.
    if (task->handle->in_outage()) task->handle->fill_outage(std::chrono::steady_clock::now());
    // The sources are looked at in a random order, so that a busy queue cannot starve the tick.
    std::shuffle(order.begin(), order.end(), random);
    bool acted = false;
    for (const Source source : order) {
      switch (source) {
        case Source::queue:
          try {
            if (auto message = queue.try_receive()) {
              stop = task->on_message(std::move(*message));
              acted = true;
            }
          } catch (const zc_runtime::ChannelClosed&) {
            stop = "user";  // every sender is gone: nobody can feed or stop it any more
          }
          break;
        case Source::writer:
          // The writer only ends early when it failed: the recording cannot be archived any more.
          // Finishing reads the writer's error into the reason.
          try {
            if (writer_stopped.try_receive()) stop = kWriterFailed;
          } catch (const zc_runtime::ChannelClosed&) {
            stop = kWriterFailed;
          }
          break;
        case Source::tick:
          if (ticks.try_tick()) {
            task->on_tick();
            if ((stop = task->auto_stop_due())) {
              zc_runtime::logger("zc_engine")
                  ->info("recording ended automatically session={} reason={}", task->id, *stop);
            }
            acted = true;
          }
          break;
      }
      if (acted || stop) break;
    }
    if (acted) {
      pause = kFirstPause;
    } else if (!stop) {
      // Out of work: the archive writer takes what it was sent now rather than with the next
      // batch.
      if (pause == kFirstPause && task->recorder) task->recorder->flush();
      co_await zc_runtime::sleep(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
  }
  co_await task->finish(std::move(*stop), queue);
}

}  // namespace zc_engine::session
