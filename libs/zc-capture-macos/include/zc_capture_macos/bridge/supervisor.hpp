#pragma once
// The audio bridge's supervisor (the "zc-audio-bridge" thread's loop) and the operations it and
// the status use: which process objects a route's sources are, the removal of bridge devices and
// taps a run left behind, and the scan of applications reading input devices.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/bridge/inner.hpp"
#include "zc_capture_macos/bridge/status.hpp"
#include "zc_capture_macos/platform.hpp"
#include "zc_core/config/bridge.hpp"

namespace zc_capture_macos::bridge {

inline constexpr std::string_view kDevicePrefix = "com.harkwell.bridge.";
inline constexpr std::string_view kTapPrefix = "Harkwell bridge ";
inline constexpr std::string_view kDeviceNamePrefix = "Harkwell 音频桥 · ";

// Runs passes until the stop flag is set, every 1.5 s or when woken; on leaving drops its PCM
// taps, its zero-setup state (feed, guard) and its public devices.
void supervise(std::shared_ptr<Inner> inner);

// The process objects of a route's application sources (sorted, no repeats) and the app ids of
// those running (once per source).
std::pair<std::vector<AudioObjectId>, std::vector<std::string>> source_objs(
    const std::vector<zc_core::config::BridgeSource>& sources,
    const std::vector<AppAudioInfo>& apps);

// "Harkwell 音频桥 · " + the route name without surrounding white space.
std::string device_name(const std::string& route_name);

// Destroys every public device whose UID starts with "com.harkwell.bridge." and every tap named
// "Harkwell bridge …"; returns how many went. Never fails.
std::size_t cleanup_stale(AudioSystem& audio);

// The applications (other than this program) reading input devices, by app id. Never fails.
std::vector<InputReader> readers(const Platform& platform);

}  // namespace zc_capture_macos::bridge
