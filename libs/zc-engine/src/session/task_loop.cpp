// The session loop: one recording's messages, its archive writer's stop signal and its
// one-second tick, taken one at a time until the recording stops.
#include <array>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "task.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace asio = boost::asio;

namespace {

// What the loop has been handed and not yet acted on. The waiting branches store what they take
// here before they complete, so a branch that loses the race to another still hands its message,
// signal or tick over instead of losing it.
struct Arrivals {
  std::optional<SessionMsg> message;
  bool queue_closed = false;
  bool writer_stopped = false;
  std::uint64_t ticks = 0;

  bool any() const { return message || queue_closed || writer_stopped || ticks > 0; }
};

enum class Source { queue, writer, tick };

}  // namespace

boost::asio::awaitable<void> SessionTask::run(std::unique_ptr<SessionTask> task,
                                              zc_runtime::QueueReceiver<SessionMsg> queue,
                                              zc_runtime::OneshotReceiver<bool> writer_stopped) {
  using namespace asio::experimental::awaitable_operators;
  // Whatever ends the task, the recording leaves the map and its capture stops.
  struct Release {
    SessionTask& task;
    ~Release() {
      task.handle->detach_capture();
      task.engine->forget(task.id);
    }
  } release{*task};

  zc_runtime::Interval ticks(co_await asio::this_coro::executor, std::chrono::seconds(1),
                             zc_runtime::MissedTicks::burst);
  std::minstd_rand random(std::random_device{}());
  std::array<Source, 3> order{Source::queue, Source::writer, Source::tick};
  Arrivals got;
  std::string reason = "user";

  auto receive_message = [&]() -> asio::awaitable<void> {
    try {
      got.message = co_await queue.receive();
    } catch (const zc_runtime::ChannelClosed&) {
      got.queue_closed = true;
    }
  };
  auto writer_signal = [&]() -> asio::awaitable<void> {
    try {
      co_await writer_stopped.receive();
    } catch (const zc_runtime::ChannelClosed&) {
    }
    got.writer_stopped = true;
  };
  auto next_tick = [&]() -> asio::awaitable<void> {
    co_await ticks.tick();
    ++got.ticks;
  };

  for (;;) {
    // Look at the sources in a random order, so that a busy queue cannot starve the tick.
    std::shuffle(order.begin(), order.end(), random);
    for (const Source source : order) {
      switch (source) {
        case Source::queue:
          if (!got.message && !got.queue_closed) {
            try {
              got.message = queue.try_receive();
            } catch (const zc_runtime::ChannelClosed&) {
              got.queue_closed = true;
            }
          }
          break;
        case Source::writer:
          if (!got.writer_stopped) {
            try {
              got.writer_stopped = writer_stopped.try_receive().has_value();
            } catch (const zc_runtime::ChannelClosed&) {
              got.writer_stopped = true;
            }
          }
          break;
        case Source::tick:
          if (got.ticks == 0 && ticks.try_tick()) got.ticks = 1;
          break;
      }
      if (got.any()) break;
    }
    if (!got.any()) {
      co_await (receive_message() || writer_signal() || next_tick());
      continue;
    }

    if (got.message) {
      SessionMsg message = std::move(*got.message);
      got.message.reset();
      if (auto stop = task->on_message(std::move(message))) {
        reason = std::move(*stop);
        break;
      }
    } else if (got.ticks > 0) {
      --got.ticks;
      task->on_tick();
      if (auto stop = task->auto_stop_due()) {
        zc_runtime::logger("zc_engine")
            ->info("recording ended automatically session={} reason={}", task->id, *stop);
        reason = std::move(*stop);
        break;
      }
    } else {
      // The queue closed or the archive writer stopped: the recording cannot go on.
      break;
    }
  }
  co_await task->finish(std::move(reason), queue);
}

}  // namespace zc_engine::session
