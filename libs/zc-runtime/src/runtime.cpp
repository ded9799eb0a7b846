#include "zc_runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "zc_core/error.hpp"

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
  std::vector<TaskHandle> live;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& [id, task] : tasks_) live.push_back(task);
  }
  for (auto& task : live) task.cancel();
  live.clear();
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, options_.shutdown_grace, [this] { return tasks_.empty(); });
  }
  guard_.reset();
  context_.stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
  pool_.join();
}

bool Runtime::running() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::running;
}

TaskHandle Runtime::spawn(boost::asio::awaitable<void> task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(tasks_mu_);
    id = next_task_id_++;
  }
  auto forget = [this, id] {
    std::lock_guard lock(tasks_mu_);
    tasks_.erase(id);
    tasks_cv_.notify_all();
  };
  TaskHandle handle = spawn_task(context_.get_executor(), std::move(task), forget);
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.emplace(id, handle);
  }
  // The task may have ended before it was recorded; its own removal then found nothing.
  if (handle.finished()) forget();
  return handle;
}

Runtime* Runtime::current() { return tls_current; }

void Runtime::check_block_on() const {
  if (tls_current == this) throw zc_core::Error("block_on called from a runtime worker thread");
  if (!running()) throw zc_core::Error("block_on needs a running runtime");
}

}  // namespace zc_runtime
