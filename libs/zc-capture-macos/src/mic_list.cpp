/*
 * Turns the platform's device list into microphone entries: one for each usable input device, and
 * one more per channel when a device has several. Listing and lookup both build their entries
 * afresh through input_devices, so an id kept from an earlier list is found only while its device
 * is still there.
 */
#include <fmt/format.h>

#include <algorithm>

#include "zc_capture_macos/mic.hpp"

namespace zc_capture_macos::mic {

std::vector<std::pair<AudioObjectId, MicrophoneInfo>> input_devices(const Platform& platform) {
  const std::optional<AudioObjectId> default_input = platform.audio->default_input_device();
  std::vector<DeviceInfo> devices;
  try {
    devices = platform.audio->devices();
  } catch (const PlatformError& e) {
    throw zc_core::Error(fmt::format("Could not list audio devices: {}", e.what()));
  }
  std::vector<std::pair<AudioObjectId, MicrophoneInfo>> out;
  for (const DeviceInfo& d : devices) {
    // Our own devices (the private tap devices, the bridge's route devices) are no microphones.
    if (d.input_channels == 0 || !d.name || d.name->starts_with("Harkwell-") || !d.uid ||
        d.uid->starts_with("com.harkwell.bridge.")) {
      continue;
    }
    // Without a default input the empty optional equals no id, so no entry is marked as default.
    out.emplace_back(d.id, MicrophoneInfo{*d.uid, *d.name, default_input == d.id, std::nullopt});
    if (d.input_channels > 1) {
      for (std::uint32_t n = 1; n <= d.input_channels; ++n) {
        // The uid's length precedes it, so a uid with colons still splits one way: uid "a:b",
        // channel 2 gives "channel:3:a:b:2".
        out.emplace_back(d.id, MicrophoneInfo{fmt::format("channel:{}:{}:{}", d.uid->size(), *d.uid, n),
                                              fmt::format("{} · Channel {}", *d.name, n), false, n});
      }
    }
  }
  return out;
}

std::vector<MicrophoneInfo> list_microphones(const Platform& platform) {
  std::vector<MicrophoneInfo> list;
  for (auto& [device, info] : input_devices(platform)) list.push_back(std::move(info));
  // The default comes first, the rest by name in byte order; entries with equal names keep the
  // device order. Channel entries are never default, so those of the default device sort among the
  // rest.
  std::stable_sort(list.begin(), list.end(), [](const MicrophoneInfo& a, const MicrophoneInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return list;
}

std::vector<MicrophoneInfo> list_microphones() { return list_microphones(default_platform()); }

std::pair<AudioObjectId, MicrophoneInfo> resolve(const Platform& platform,
                                                 const std::optional<std::string>& id) {
  for (auto& entry : input_devices(platform)) {
    if (id ? entry.second.id == *id : entry.second.is_default) return std::move(entry);
  }
  throw zc_core::Error("The selected microphone is unavailable");
}

MicrophoneInfo microphone(const Platform& platform, const std::optional<std::string>& id) {
  return resolve(platform, id).second;
}

MicrophoneInfo microphone(const std::optional<std::string>& id) {
  return microphone(default_platform(), id);
}

}  // namespace zc_capture_macos::mic
