/*
 * Runs the audio bridge from the outside: callers change shared state under its mutex and wake the
 * supervisor thread, whose next pass applies the change. Results come back through a status
 * snapshot and through the PCM listeners. Shutdown has a fixed order: stop and join the thread,
 * restore the default input, end the crash guard, then sweep up leftovers.
 */
#include "zc_capture_macos/bridge/manager.hpp"

#include <pthread.h>

#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge {

std::shared_ptr<BridgeManager> BridgeManager::start(
    const Platform& platform, std::vector<zc_core::config::BridgeRoute> routes,
    std::optional<std::string> saved_input, SavedInputCallback on_saved) {
  // Must come before the thread starts, because the sweep matches by prefix and would also destroy
  // the supervisor's new devices.
  cleanup_stale(*platform.audio);
  auto inner = std::make_shared<Inner>(platform, std::move(routes), std::move(saved_input),
                                       std::move(on_saved));
  std::shared_ptr<BridgeManager> manager(new BridgeManager(inner));
  try {
    // The thread shares ownership of the inner state but not of the manager, so a running thread
    // does not keep the manager's destructor from being reached.
    manager->thread_.emplace([inner] {
      pthread_setname_np(pthread_self(), "zc-audio-bridge");
      supervise(inner);
    });
  } catch (const std::system_error& e) {
    // The bridge then stays idle: the status shows no routes and nothing is changed.
    zc_runtime::logger("zc_capture_macos")
        ->error("could not start the audio bridge thread error={}", e.what());
  }
  return manager;
}

std::shared_ptr<BridgeManager> BridgeManager::start(
    std::vector<zc_core::config::BridgeRoute> routes, std::optional<std::string> saved_input,
    SavedInputCallback on_saved) {
  return start(default_platform(), std::move(routes), std::move(saved_input), std::move(on_saved));
}

BridgeManager::~BridgeManager() {
  shutdown();
  std::lock_guard lock(inner_->handed_mu);
  // Still set when shutdown could not restore the input. Guard's destructor kills the process it
  // holds, so release() has to come first.
  if (inner_->handed_guard) inner_->handed_guard->release();
}

BridgeStatus BridgeManager::status() const {
  BridgeStatus out;
  {
    // This part dates from the supervisor's last pass. The system queries below are made now,
    // without the lock, so they cannot hold up a pass.
    std::lock_guard lock(inner_->status_mu);
    out.routes = inner_->status.routes;
    out.driver.feed_peak = inner_->status.driver.feed_peak;
    out.driver.active = inner_->status.driver.active;
    out.driver.route_id = inner_->status.driver.route_id;
    out.driver.error = inner_->status.driver.error;
  }
  AudioSystem& audio = *inner_->platform.audio;
  out.readers = readers(inner_->platform);
  out.default_input_uid = default_input_uid(audio);
  out.driver.installed = driver::installed(audio);
  out.driver.version = driver::installed_version();
  if (out.driver.installed) out.driver.clients = driver::clients(audio);
  return out;
}

void BridgeManager::set_routes(std::vector<zc_core::config::BridgeRoute> routes) {
  {
    std::lock_guard lock(inner_->routes_mu);
    inner_->routes = std::move(routes);
  }
  wake();
}

void BridgeManager::set_guard_exe(std::filesystem::path exe) {
  {
    std::lock_guard lock(inner_->guard_mu);
    inner_->guard_exe = std::move(exe);
  }
  wake();
}

std::uint64_t BridgeManager::listen_pcm(const std::string& route_id, PcmCallback callback) {
  // fetch_add returns the value before the addition: a counter at 0 gives id 1, at 1 gives id 2.
  const std::uint64_t id = inner_->next_listener.fetch_add(1) + 1;
  {
    std::lock_guard lock(inner_->registry->mu);
    inner_->registry->listeners.emplace(id, std::make_pair(route_id, std::move(callback)));
  }
  wake();
  return id;
}

// Delivery holds the registry lock while it calls listeners, so once this returns the callback is
// neither running nor called again. A callback must not call this itself.
void BridgeManager::unlisten_pcm(std::uint64_t id) {
  {
    std::lock_guard lock(inner_->registry->mu);
    inner_->registry->listeners.erase(id);
  }
  wake();
}

void BridgeManager::wake() {
  std::lock_guard lock(thread_mu_);
  // After shutdown has taken the thread, or if it never started, there is nothing to wake.
  if (thread_) inner_->parker.unpark();
}

void BridgeManager::shutdown() {
  // Set before the unpark, so that the woken thread finds it and leaves its loop.
  inner_->stop = true;
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mu_);
    thread.swap(thread_);
    if (thread) inner_->parker.unpark();
  }
  // Joined without thread_mu_, so a concurrent wake() does not block. The supervisor is destroyed
  // before its thread ends, so handed_guard is settled from here on.
  if (thread && thread->joinable()) thread->join();
  bool restored = true;
  try {
    inner_->restore_default();
  } catch (const std::exception& e) {
    restored = false;
    zc_runtime::logger("zc_capture_macos")
        ->warn("could not restore the default input error={}", e.what());
  }
  // The guard is killed after a successful restore and not before, so a crash during the restore
  // is still covered.
  if (restored) {
    std::optional<guard::Guard> guard;
    {
      std::lock_guard lock(inner_->handed_mu);
      guard.swap(inner_->handed_guard);
    }
  }
  cleanup_stale(*inner_->platform.audio);
}

}  // namespace zc_capture_macos::bridge
