#include "zc_runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "zc_runtime/detail/wait_list.hpp"
#include "zc_runtime/log.hpp"

namespace zc_runtime {

namespace detail {

struct TaskState : SyncCore {
  explicit TaskState(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  ~TaskState() override {
    if (!error || observed) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted)
        logger("zc_runtime")->error("task failed: {}", e.what());
    } catch (const std::exception& e) {
      logger("zc_runtime")->error("task failed: {}", e.what());
    } catch (...) {
      logger("zc_runtime")->error("task failed with a non-standard exception");
    }
  }

  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;
  bool observed = false;
  std::exception_ptr error;
  WaitList joiners;
};

}  // namespace detail

TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task, std::function<void()> on_finish) {
  auto state = std::make_shared<detail::TaskState>(boost::asio::make_strand(executor));
  boost::asio::co_spawn(
      state->strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(),
          [state, on_finish = std::move(on_finish)](std::exception_ptr e) {
            {
              detail::WakeBatch batch;
              std::lock_guard lock(state->mu);
              state->done = true;
              state->error = e;
              state->joiners.notify_all(batch);
            }
            if (on_finish) on_finish();
          }));
  return TaskHandle(state);
}

void TaskHandle::cancel() const {
  if (!state_) return;
  // The signal belongs to the task's strand: emitting from elsewhere would race with the task.
  boost::asio::post(state_->strand, [s = state_] {
    {
      std::lock_guard lock(s->mu);
      if (s->done) return;
    }
    s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

boost::asio::awaitable<void> TaskHandle::join() const {
  auto s = state_;
  if (!s) co_return;
  for (;;) {
    std::exception_ptr error;
    bool done = false;
    {
      std::lock_guard lock(s->mu);
      done = s->done;
      if (done) {
        s->observed = true;
        error = s->error;
      }
    }
    if (done) {
      if (error) std::rethrow_exception(error);
      co_return;
    }
    // Named, not written inside the co_await: GCC 12 destroys lambda temporaries of a co_await
    // expression twice.
    auto blocked = [p = s.get()] { return !p->done; };
    co_await s->joiners.wait(s, blocked);
  }
}

}  // namespace zc_runtime
