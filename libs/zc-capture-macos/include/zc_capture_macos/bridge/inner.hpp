#pragma once
// The audio bridge's shared state: what the manager's callers change (routes, PCM listeners, the
// guard executable) and what its supervisor thread publishes (the status), with the saved default
// input and its restore. Shared by the manager and the supervisor thread; each part behind its
// own lock, none taken while another is held, except that the saved-input callback runs under
// the saved-input lock (so it must not call back into the bridge).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zc_capture_macos/bridge/guard.hpp"
#include "zc_capture_macos/bridge/status.hpp"
#include "zc_capture_macos/platform.hpp"
#include "zc_core/config/bridge.hpp"

namespace zc_capture_macos::bridge {

// Told every change of the saved default input (to persist it).
using SavedInputCallback = std::function<void(const std::optional<std::string>& uid)>;
// Receives mono 48 kHz signed 16-bit blocks of a route, on its PCM tap's pump thread.
using PcmCallback = std::function<void(std::span<const std::int16_t> samples)>;

// Listener id -> (route id, callback); the PCM taps call listeners under its lock.
struct ListenerRegistry {
  std::mutex mu;
  std::map<std::uint64_t, std::pair<std::string, PcmCallback>> listeners;
};

struct Inner {
  Inner(Platform platform, std::vector<zc_core::config::BridgeRoute> routes,
        std::optional<std::string> saved_input, SavedInputCallback on_saved);

  // Stores `uid` and tells the callback, under the saved-input lock, unless it equals the stored
  // value.
  void set_saved(const std::optional<std::string>& uid);
  std::optional<std::string> saved() const;
  // Puts the saved input back while "Harkwell Mic" is still the default, then forgets it. Throws
  // the switch's zc_core::Error (and keeps the saved input).
  void restore_default();

  std::vector<zc_core::config::BridgeRoute> routes_copy() const;
  std::optional<std::filesystem::path> guard_exe_copy() const;

  const Platform platform;
  const SavedInputCallback on_saved;

  mutable std::mutex routes_mu;
  std::vector<zc_core::config::BridgeRoute> routes;

  const std::shared_ptr<ListenerRegistry> registry = std::make_shared<ListenerRegistry>();

  mutable std::mutex status_mu;
  BridgeStatus status;

  mutable std::mutex saved_mu;
  std::optional<std::string> saved_input;

  mutable std::mutex guard_mu;
  std::optional<std::filesystem::path> guard_exe;

  // The guard the supervisor left running when it ended: shutdown kills it once the saved input
  // is restored, else it stays to act when this process ends.
  std::mutex handed_mu;
  std::optional<guard::Guard> handed_guard;

  std::atomic<std::uint64_t> next_listener{0};
  std::atomic<bool> stop{false};
  Parker parker;  // the supervisor's wait
};

}  // namespace zc_capture_macos::bridge
