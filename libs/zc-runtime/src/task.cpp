#include "zc_runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "task_registry.hpp"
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

  // Released when the task ends: a handle may outlive the execution context, and a strand must not.
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;
  bool observed = false;
  std::exception_ptr error;
  WaitList joiners;
};

namespace {

void cancel_task(const std::shared_ptr<TaskState>& state) {
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    strand = state->strand;
  }
  // The signal belongs to the task's strand: emitting from elsewhere would race with the task.
  boost::asio::post(strand, [s = state] {
    {
      std::lock_guard lock(s->mu);
      if (s->done) return;
    }
    s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// The tasks of one execution context that have not ended. A task that is never recorded here
// could stay parked in a primitive after its context stopped, and a later wake-up would post to a
// context that is gone.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  enum class Admission { run, cancel, refuse };
  // Records a task to be started. Once the context is closing it is to be cancelled at once; once
  // it has ended, it is not started at all (and not recorded).
  Admission add(const std::shared_ptr<TaskState>& task) {
    std::lock_guard lock(mu_);
    if (ended_) return Admission::refuse;
    live_[task.get()] = task;
    return closing_ ? Admission::cancel : Admission::run;
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  void remove(const TaskState* task) {
    std::lock_guard lock(mu_);
    live_.erase(task);
    if (live_.empty()) idle_.notify_all();
  }
  void cancel_all(bool close) {
    std::vector<std::shared_ptr<TaskState>> live;
    {
      std::lock_guard lock(mu_);
      if (close) closing_ = true;
      for (auto& [key, task] : live_) {
        if (auto t = task.lock()) live.push_back(std::move(t));
      }
    }
    for (auto& t : live) cancel_task(t);
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return live_.empty(); });
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  void shutdown() override {}

  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<const TaskState*, std::weak_ptr<TaskState>> live_;
  bool closing_ = false;
  bool ended_ = false;
};

TaskRegistry& registry_of(boost::asio::execution_context& context) {
  return boost::asio::use_service<TaskRegistry>(context);
}

}  // namespace

void close_tasks(boost::asio::execution_context& context) {
  registry_of(context).cancel_all(true);
}

void cancel_tasks(boost::asio::execution_context& context) {
  registry_of(context).cancel_all(false);
}

void end_tasks(boost::asio::execution_context& context) {
  registry_of(context).end();
}

bool wait_for_tasks(boost::asio::execution_context& context, std::chrono::milliseconds limit) {
  return registry_of(context).wait_idle(limit);
}

std::size_t live_tasks(boost::asio::execution_context& context) {
  return registry_of(context).size();
}

}  // namespace detail

TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task, std::function<void()> on_finish) {
  auto& registry =
      detail::registry_of(boost::asio::query(executor, boost::asio::execution::context));
  auto state = std::make_shared<detail::TaskState>(boost::asio::make_strand(executor));
  // Recorded before it starts, so that its removal at the end always finds it.
  const auto admission = registry.add(state);
  if (admission == detail::TaskRegistry::Admission::refuse) {
    // The context's owner has stopped it: the task ends as if cancelled before its first step.
    state->done = true;
    state->error =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    state->strand = {};
    if (on_finish) on_finish();
    return TaskHandle(state);
  }
  boost::asio::co_spawn(
      state->strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(),
          [state, &registry, on_finish = std::move(on_finish)](std::exception_ptr e) {
            {
              detail::WakeBatch batch;
              std::lock_guard lock(state->mu);
              state->done = true;
              state->error = e;
              state->joiners.notify_all(batch);
            }
            if (on_finish) on_finish();
            // The coroutine's own cancellation handler sits in `signal` and holds an executor
            // like `strand`: both go once the coroutine has unwound completely, which is after
            // this handler returns, and while the context still runs.
            boost::asio::post(state->strand, [state, &registry] {
              boost::asio::any_io_executor strand;
              {
                std::lock_guard lock(state->mu);
                strand = std::move(state->strand);
                state->strand = {};
              }
              state->signal.slot().clear();
              registry.remove(state.get());
            });
          }));
  if (admission == detail::TaskRegistry::Admission::cancel) detail::cancel_task(state);
  return TaskHandle(state);
}

void TaskHandle::cancel() const {
  if (state_) detail::cancel_task(state_);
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
