#include "zc_runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <memory>

#include "task_registry.hpp"
#include "zc_core/error.hpp"
#include "zc_runtime/log.hpp"

namespace zc_runtime {

namespace {

thread_local Runtime* tls_current = nullptr;

std::size_t hardware_threads() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t worker_count(const RuntimeOptions& o) {
  return o.worker_threads ? o.worker_threads : std::max<std::size_t>(2, hardware_threads());
}

std::size_t blocking_count(const RuntimeOptions& o) {
  return o.blocking_threads ? o.blocking_threads : std::max<std::size_t>(4, hardware_threads());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      context_(static_cast<int>(worker_count(options_))),
      pool_(blocking_count(options_)) {}

Runtime::~Runtime() {
  // A destructor must not throw; a worker destroying its own runtime is a programming error
  // that stop() reports, so the joinable workers would terminate the process anyway.
  stop();
}

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::idle) throw zc_core::Error("runtime already started");
  guard_.emplace(context_.get_executor());
  const std::size_t n = worker_count(options_);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      tls_current = this;
      // Linux limits thread names to 15 characters.
      const std::string name = (options_.thread_name + "-" + std::to_string(i)).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      context_.run();
      tls_current = nullptr;
    });
  }
  phase_ = Phase::running;
}

void Runtime::stop() {
  if (tls_current == this) throw zc_core::Error("runtime stopped from its own worker thread");
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::stopped) return;
    const bool was_running = phase_ == Phase::running;
    phase_ = Phase::stopped;
    if (!was_running) {
      pool_.join();
      return;
    }
  }
  // Stopping the io_context with a task still parked in a primitive would leave its frame alive
  // and its next wake-up posting to a context that is gone: every task must end first.
  detail::close_tasks(context_);
  await_tasks();
  // Tasks started from now on are refused; those started since the wait above still end first.
  detail::end_tasks(context_);
  await_tasks();
  guard_.reset();
  context_.stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
  pool_.join();
}

void Runtime::await_tasks() {
  if (detail::wait_for_tasks(context_, options_.shutdown_grace)) return;
  logger("zc_runtime")
      ->warn("{} tasks still running {} ms after the runtime was stopped; waiting for them",
             detail::live_tasks(context_), options_.shutdown_grace.count());
  // A task that cleared its cancellation and waits again is asked once more now and then.
  do {
    detail::cancel_tasks(context_);
  } while (!detail::wait_for_tasks(context_, std::chrono::seconds(1)));
}

bool Runtime::running() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::running;
}

TaskHandle Runtime::spawn(boost::asio::awaitable<void> task) {
  return spawn_task(context_.get_executor(), std::move(task), {});
}

Runtime* Runtime::current() { return tls_current; }

void Runtime::run_to_end(boost::asio::awaitable<void> task) {
  if (tls_current == this) throw zc_core::Error("block_on called from a runtime worker thread");
  auto ended = std::make_shared<std::promise<void>>();
  {
    // Under the phase lock: a task started here is either refused or recorded before stop()
    // cancels the runtime's tasks, so it always ends.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::running) throw zc_core::Error("block_on needs a running runtime");
    spawn_task(context_.get_executor(), std::move(task), [ended] { ended->set_value(); });
  }
  ended->get_future().wait();
}

}  // namespace zc_runtime
