// What the bridge reads from the system besides its own objects: a route's process objects, the
// leftovers of earlier runs and the applications that read input devices.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_capture_macos/grouping.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge {

// Returns the process objects to tap and the app ids found running, the latter in the order of the
// sources. An app without process objects still counts as running.
std::pair<std::vector<AudioObjectId>, std::vector<std::string>> source_objs(
    const std::vector<zc_core::config::BridgeSource>& sources,
    const std::vector<AppAudioInfo>& apps) {
  std::vector<AudioObjectId> objs;
  std::vector<std::string> running;
  for (const auto& source : sources) {
    const auto* app_source = std::get_if<zc_core::config::BridgeSourceApp>(&source);
    // Sources of another kind contribute nothing here.
    if (app_source == nullptr) continue;
    const auto app = std::find_if(apps.begin(), apps.end(), [&](const AppAudioInfo& a) {
      return a.app_id == app_source->app_id;
    });
    if (app == apps.end()) continue;
    running.push_back(app_source->app_id);
    objs.insert(objs.end(), app->process_objs.begin(), app->process_objs.end());
  }
  // Callers compare this list with the previous pass's, so it must not depend on enumeration
  // order. Two apps with {7, 3} and {3, 9} give {3, 7, 9}.
  std::sort(objs.begin(), objs.end());
  objs.erase(std::unique(objs.begin(), objs.end()), objs.end());
  return {std::move(objs), std::move(running)};
}

std::string device_name(const std::string& route_name) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  auto first = std::find_if_not(route_name.begin(), route_name.end(), blank);
  auto last = std::find_if_not(route_name.rbegin(), route_name.rend(), blank).base();
  // Blanks inside the name stay. For an all-blank name first is the end and last the beginning, so
  // the test avoids an inverted range and leaves the bare prefix.
  return std::string(kDeviceNamePrefix) + (first < last ? std::string(first, last) : "");
}

// Matches by prefix alone and so cannot tell a leftover from a live bridge: call it while no
// supervisor is running. A device and its tap are counted separately.
std::size_t cleanup_stale(AudioSystem& audio) {
  std::size_t removed = 0;
  try {
    for (const DeviceInfo& d : audio.devices()) {
      if (d.uid && d.uid->starts_with(kDevicePrefix) && audio.destroy_public_device(d.id))
        ++removed;
    }
  } catch (const std::exception&) {
  }
  // Has its own try, so that a failure among the devices does not keep the taps from being
  // removed.
  try {
    for (const auto& tap : audio.tap_list()) {
      if (tap.name.starts_with(kTapPrefix)) {
        audio.destroy_tap(tap.id);
        ++removed;
      }
    }
  } catch (const std::exception&) {
  }
  if (removed > 0) {
    zc_runtime::logger("zc_capture_macos")
        ->info("removed stale audio bridge devices count={}", removed);
  }
  return removed;
}

std::vector<InputReader> readers(const Platform& platform) {
  // Merges an app's processes into one reader, and also orders the result by app id.
  std::map<std::string, InputReader> by_app;
  try {
    AudioSystem& audio = *platform.audio;
    // Each device is asked for its uid once per call, and a missing uid is remembered too.
    std::map<AudioObjectId, std::optional<std::string>> uids;
    for (const ProcessObjectInfo& p : audio.process_objects()) {
      if (!p.running_input || p.pid <= 0) continue;
      const auto identity = grouping::identify(p.pid, *platform.sources);
      // Leaves out our own capture, whether the process itself or the identity it is grouped under
      // is ours.
      if (identity.pid == platform.self_pid || p.pid == platform.self_pid) continue;
      std::vector<AudioObjectId> devices;
      try {
        devices = audio.process_input_devices(p.id);
      } catch (const std::exception&) {
      }
      auto [it, added] = by_app.try_emplace(identity.app_id);
      InputReader& reader = it->second;
      if (added) {
        reader.app_id = identity.app_id;
        reader.bundle_id = identity.bundle_id;
        reader.name = identity.name;
      }
      reader.pids.push_back(p.pid);
      for (AudioObjectId device : devices) {
        auto known = uids.find(device);
        if (known == uids.end()) known = uids.emplace(device, audio.device_uid(device)).first;
        if (!known->second) continue;
        if (std::find(reader.device_uids.begin(), reader.device_uids.end(), *known->second) ==
            reader.device_uids.end()) {
          reader.device_uids.push_back(*known->second);
        }
      }
    }
  } catch (const std::exception&) {
    // A failure part way gives an empty list, not a partial one.
    return {};
  }
  std::vector<InputReader> out;
  for (auto& [id, reader] : by_app) out.push_back(std::move(reader));
  return out;
}

}  // namespace zc_capture_macos::bridge
