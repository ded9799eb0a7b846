/*
 * Makes the bridge's own microphone the default input while an enabled route targets applications,
 * and gives the previous input back otherwise. Each step compares the wanted state with the feed,
 * the default input and the guard kept from earlier steps, and changes what differs. The saved uid
 * links them: it is what a restore, or the guard after a crash, returns to.
 */
#include "zc_capture_macos/bridge/zero_setup.hpp"

#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge {

namespace {

using zc_core::config::BridgeRoute;

std::shared_ptr<spdlog::logger> log() {
  return zc_runtime::logger("zc_capture_macos");
}

bool targets_apps(const BridgeRoute& route) {
  for (const auto& target : route.targets) {
    if (std::holds_alternative<zc_core::config::BridgeTargetApp>(target)) return true;
  }
  return false;
}

}  // namespace

ZeroSetupResult ZeroSetup::step(Inner& inner, const std::vector<BridgeRoute>& enabled,
                                const std::vector<AppAudioInfo>& apps) {
  AudioSystem& audio = *inner.platform.audio;
  const BridgeRoute* serving = nullptr;
  // The first enabled route with an app target is served; later ones are ignored.
  for (const BridgeRoute& route : enabled) {
    if (targets_apps(route)) {
      serving = &route;
      break;
    }
  }

  ZeroSetupResult result;
  std::optional<std::string> error;
  // The device lookups cost server round trips: made only when a route would use the device.
  if (serving != nullptr && driver::installed(audio)) {
    result.route_id = serving->id;
    try {
      if (!routing_set) {
        driver::set_routing(audio, {});
        routing_set = true;
      }
      const auto objs = source_objs(serving->sources, apps).first;
      // New sources are swapped into the running feed, but a changed mute setting needs a new one.
      if (feed && feed->mute() == serving->mute_sources) {
        if (feed->objs() != objs) feed->update_objs(objs);
      } else {
        feed.reset();
        feed = driver::Feed::start(inner.platform.audio, objs, serving->mute_sources);
      }
      const auto current = default_input_uid(audio);
      if (current != kMicUid) {
        // Saved before the switch, so the way back is known if we die in between. When our
        // microphone is already the default, the earlier saved uid stays.
        if (current) inner.set_saved(current);
        driver::set_default_input(audio, kMicUid);
        log()->info("Harkwell Mic is now the default input route={}", serving->id);
      }
      keep_guard(inner);
    } catch (const std::exception& e) {
      error = e.what();
    }
  } else {
    feed.reset();
    try {
      inner.restore_default();
      // Skipped when the restore throws, so the guard keeps watching until a later step succeeds.
      guard.reset();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  if (error) {
    if (last_error != error) log()->warn("audio bridge zero-setup mode failed error={}", *error);
    last_error = error;
  } else {
    last_error.reset();
  }
  result.error = error;
  if (feed) {
    // Asked afresh, because a feed can be running although the switch of the default input failed.
    result.active = default_input_uid(audio) == kMicUid;
    result.feed_peak = feed->take_peak();
  }
  return result;
}

// Runs one guard for the current saved uid. The uid is a start argument, so a different one needs
// a new process. A failed start is just logged, and the next step tries again.
void ZeroSetup::keep_guard(Inner& inner) {
  const auto saved = inner.saved();
  const auto exe = inner.guard_exe_copy();
  if (!saved || !exe) {
    guard.reset();
    return;
  }
  if (guard && guard->saved_uid() == *saved) return;
  guard.reset();
  try {
    guard.emplace(guard::Guard::spawn(*exe, *saved));
  } catch (const std::exception& e) {
    log()->warn("could not start the audio bridge crash guard error={}", e.what());
  }
}

}  // namespace zc_capture_macos::bridge
