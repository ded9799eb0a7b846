#pragma once
// The audio bridge's status records: per route, the virtual device and zero-setup mode, the
// applications reading input devices. Plain values copied out to callers; their JSON keys come in
// declaration order, an absent optional written as null (zc_core::json::to_compact).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_capture_macos::bridge {

struct RouteStatus {
  std::string id;
  std::string device_uid;   // "com.harkwell.bridge." + id
  std::string device_name;  // "Harkwell 音频桥 · " + the trimmed route name
  bool live = false;        // the route's public device exists after the pass
  std::vector<std::string> sources_running;
  std::optional<std::string> error;  // the device's last error; null after a success

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = RouteStatus;
    return std::tuple{field("id", &T::id),
                      field("device_uid", &T::device_uid),
                      field("device_name", &T::device_name),
                      field("live", &T::live),
                      field("sources_running", &T::sources_running),
                      field("error", &T::error)};
  }
  bool operator==(const RouteStatus&) const = default;
};

namespace driver {

// One client process of "Harkwell Mic" and the stereo pair of the Feed it hears (0: channels 1-2).
struct DriverClient {
  std::int64_t pid = 0;
  std::string bundle_id;  // empty when the device reports none
  std::int64_t pair = 0;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = DriverClient;
    return std::tuple{field("pid", &T::pid), field("bundle_id", &T::bundle_id),
                      field("pair", &T::pair)};
  }
  bool operator==(const DriverClient&) const = default;
};

}  // namespace driver

struct DriverStatus {
  float feed_peak = 0;  // largest absolute sample fed between the two latest passes
  bool installed = false;
  std::optional<std::string> version;
  bool active = false;  // the feed ran and "Harkwell Mic" was the default input at the last pass
  std::optional<std::string> route_id;  // the route the zero-setup mode serves
  std::vector<driver::DriverClient> clients;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = DriverStatus;
    return std::tuple{field("feed_peak", &T::feed_peak), field("installed", &T::installed),
                      field("version", &T::version),     field("active", &T::active),
                      field("route_id", &T::route_id),   field("clients", &T::clients),
                      field("error", &T::error)};
  }
  bool operator==(const DriverStatus&) const = default;
};

// One application reading input devices.
struct InputReader {
  std::string app_id;
  std::optional<std::string> bundle_id;
  std::string name;
  std::vector<std::int32_t> pids;
  std::vector<std::string> device_uids;  // each once

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = InputReader;
    return std::tuple{field("app_id", &T::app_id), field("bundle_id", &T::bundle_id),
                      field("name", &T::name), field("pids", &T::pids),
                      field("device_uids", &T::device_uids)};
  }
  bool operator==(const InputReader&) const = default;
};

struct BridgeStatus {
  std::vector<RouteStatus> routes;
  std::vector<InputReader> readers;
  std::optional<std::string> default_input_uid;
  DriverStatus driver;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = BridgeStatus;
    return std::tuple{field("routes", &T::routes), field("readers", &T::readers),
                      field("default_input_uid", &T::default_input_uid),
                      field("driver", &T::driver)};
  }
  bool operator==(const BridgeStatus&) const = default;
};

}  // namespace zc_capture_macos::bridge
