#pragma once
// The audio applications a user can record: the applications the desktop started (listed before
// they make a sound) merged with the processes the sound server knows, grouped into applications
// by identify(). Computed afresh at every call from the sound server's list; only the identities
// of processes seen before are reused (see grouping.hpp). Safe to call from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_capture_macos/platform.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_capture_macos {

struct AppAudioInfo {
  std::string app_id;
  std::optional<std::string> bundle_id;
  std::string name;
  std::optional<std::string> bundle_path;
  std::vector<std::int32_t> pids;           // ascending, no repeats
  std::vector<std::uint32_t> process_objs;  // ascending; empty before it ever used sound
  bool is_emitting = false;                 // one of its process objects plays
  bool is_recording = false;                // one of its process objects records

  // The value form: keys in ascending order ("app_id", "bundle_id", "bundle_path",
  // "is_emitting", "is_recording", "name", "pids", "process_objs").
  nlohmann::json to_value() const;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = AppAudioInfo;
    return std::tuple{field("app_id", &T::app_id),
                      field("bundle_id", &T::bundle_id),
                      field("name", &T::name),
                      field("bundle_path", &T::bundle_path),
                      field("pids", &T::pids),
                      field("process_objs", &T::process_objs),
                      field("is_emitting", &T::is_emitting),
                      field("is_recording", &T::is_recording)};
  }
  bool operator==(const AppAudioInfo&) const = default;
};

namespace capture {

// Playing applications first, then by lower-cased name. Throws zc_core::Error
// "process list: {}" when the sound server's process list cannot be read.
std::vector<AppAudioInfo> list_apps(const Platform& platform);
std::vector<AppAudioInfo> list_apps();

// The listed application whose app_id equals `app_id` byte for byte, or none; the listing's
// error passes through.
std::optional<AppAudioInfo> find_app(const Platform& platform, const std::string& app_id);
std::optional<AppAudioInfo> find_app(const std::string& app_id);

// One application looked at again and again while it is recorded, at the cost of its own
// processes rather than a listing of every process on the machine. Not thread-safe.
class AppWatch {
 public:
  AppWatch(Platform platform, std::string app_id);

  // find_app(), remembered for look().
  std::optional<AppAudioInfo> list();
  // The application as find_app() would give it, from the sound server's objects and the
  // processes list() or look() saw last: its process objects and their state afresh; its pids
  // those of its objects and those seen last that still run. With no object and none of those
  // processes left (or before any listing), the whole listing: list().
  std::optional<AppAudioInfo> look();

 private:
  Platform platform_;
  std::string app_id_;
  std::optional<AppAudioInfo> last_;
  std::vector<std::pair<std::int32_t, std::uint64_t>> alive_;  // pid, start time
};

}  // namespace capture

// The library's listing, the one the engine calls: capture::list_apps.
std::vector<AppAudioInfo> list_apps(const Platform& platform);
std::vector<AppAudioInfo> list_apps();

}  // namespace zc_capture_macos
