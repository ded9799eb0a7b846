#pragma once
// The zero-setup mode, one step per supervisor pass: feeds the first enabled route with
// application targets into "Harkwell Mic" and keeps that the default input, saving the user's
// input to give back when the mode ends; keeps the guard process in step with the saved input.
// Owned by the supervisor thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/guard.hpp"
#include "zc_capture_macos/bridge/inner.hpp"
#include "zc_core/config/bridge.hpp"

namespace zc_capture_macos::bridge {

struct ZeroSetupResult {
  bool active = false;
  std::optional<std::string> route_id;
  std::optional<std::string> error;
  float feed_peak = 0;
};

struct ZeroSetup {
  std::unique_ptr<driver::Feed> feed;
  std::optional<guard::Guard> guard;
  std::optional<std::string> last_error;
  bool routing_set = false;

  // One pass's step over the enabled routes and the application list.
  ZeroSetupResult step(Inner& inner, const std::vector<zc_core::config::BridgeRoute>& enabled,
                       const std::vector<AppAudioInfo>& apps);
  // Starts, replaces or drops the guard to match the saved input and the guard executable.
  void keep_guard(Inner& inner);
};

}  // namespace zc_capture_macos::bridge
