/*
 * Keeps the state that the manager's callers and the supervisor thread share, copying or changing
 * each value under that value's own mutex.
 */
#include "zc_capture_macos/bridge/inner.hpp"

#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge {

Inner::Inner(Platform platform_in, std::vector<zc_core::config::BridgeRoute> routes_in,
             std::optional<std::string> saved_in, SavedInputCallback on_saved_in)
    : platform(std::move(platform_in)),
      on_saved(std::move(on_saved_in)),
      routes(std::move(routes_in)),
      saved_input(std::move(saved_in)) {}

// The callback runs while saved_mu is still held, and an unchanged value returns before it.
void Inner::set_saved(const std::optional<std::string>& uid) {
  std::lock_guard lock(saved_mu);
  if (saved_input == uid) return;
  saved_input = uid;
  if (on_saved) on_saved(uid);
}

std::optional<std::string> Inner::saved() const {
  std::lock_guard lock(saved_mu);
  return saved_input;
}

void Inner::restore_default() {
  const auto uid = saved();
  if (!uid) return;
  // If another input has become the default meanwhile, it is left alone and just the saved uid is
  // forgotten.
  if (default_input_uid(*platform.audio) == kMicUid) {
    guard::switch_back(platform, *uid);
    zc_runtime::logger("zc_capture_macos")
        ->info("restored default input device={}", default_input_uid(*platform.audio).value_or(""));
  }
  // Not reached when the switch throws, so a failed restore keeps the uid for a later try.
  set_saved(std::nullopt);
}

std::vector<zc_core::config::BridgeRoute> Inner::routes_copy() const {
  std::lock_guard lock(routes_mu);
  return routes;
}

std::optional<std::filesystem::path> Inner::guard_exe_copy() const {
  std::lock_guard lock(guard_mu);
  return guard_exe;
}

}  // namespace zc_capture_macos::bridge
