#pragma once
// BridgeManager: the audio bridge. Offers chosen applications' audio to other programs: one
// public input device per enabled route, 48 kHz PCM of a route to local listeners, and the
// zero-setup mode, which feeds the first route with application sources into "Harkwell Mic",
// makes that the default input and gives the previous input back when the mode ends, at shutdown,
// or (through the guard process) after a crash. A supervisor thread "zc-audio-bridge" does the
// work every 1.5 s or when woken. Safe to share between threads; created at most once per
// process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zc_capture_macos/bridge/inner.hpp"
#include "zc_capture_macos/bridge/status.hpp"
#include "zc_capture_macos/platform.hpp"
#include "zc_core/config/bridge.hpp"

namespace zc_capture_macos::bridge {

class BridgeManager {
 public:
  // Removes what an earlier run left behind, then starts the supervisor on `routes`. `saved_input`
  // is the persisted saved input (the callback is not told of it). Never fails.
  static std::shared_ptr<BridgeManager> start(const Platform& platform,
                                              std::vector<zc_core::config::BridgeRoute> routes,
                                              std::optional<std::string> saved_input,
                                              SavedInputCallback on_saved);
  static std::shared_ptr<BridgeManager> start(std::vector<zc_core::config::BridgeRoute> routes,
                                              std::optional<std::string> saved_input,
                                              SavedInputCallback on_saved);

  // Performs shutdown(); a guard still kept then runs on.
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // The last pass's routes and zero-setup values with live readers, default input, installation,
  // version and Mic clients, queried now on this thread. Never fails.
  BridgeStatus status() const;
  void set_routes(std::vector<zc_core::config::BridgeRoute> routes);
  // The program the guard is started from; until set, no guard runs.
  void set_guard_exe(std::filesystem::path exe);
  // Registers a listener of a route's PCM; ids start at 1. Listener calls hold the registry lock,
  // so unlisten_pcm waits for a block in delivery.
  std::uint64_t listen_pcm(const std::string& route_id, PcmCallback callback);
  void unlisten_pcm(std::uint64_t id);
  // Ends the supervisor's current wait (or its next one); nothing after shutdown.
  void wake();
  // Stops the supervisor (which drops its devices, taps and feed), restores the saved input (a
  // failure is logged), then ends the guard process, but only when the restore succeeded (else
  // it stays to act when this process ends), and removes what is left. Harmless when repeated.
  void shutdown();

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit BridgeManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
  mutable std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace zc_capture_macos::bridge
