#pragma once
// The `bridge` section: the audio bridge's routes (sources to targets) and the input device to
// restore. Plain values; a copy is deep. Reading checks types only; `BridgeConfig::validate`
// checks the limits.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// The most routes the audio bridge runs.
inline constexpr std::size_t MAX_BRIDGE_ROUTES = 8;

// An application whose audio a route takes.
struct BridgeSourceApp {
  static constexpr std::string_view json_tag = "app";
  std::string app_id;
  std::string name;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("app_id", &BridgeSourceApp::app_id),
                      field("name", &BridgeSourceApp::name)};
  }
  bool operator==(const BridgeSourceApp&) const = default;
};

// An input device whose audio a route takes.
struct BridgeSourceMic {
  static constexpr std::string_view json_tag = "mic";
  std::string device_uid;
  std::string name;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("device_uid", &BridgeSourceMic::device_uid),
                      field("name", &BridgeSourceMic::name)};
  }
  bool operator==(const BridgeSourceMic&) const = default;
};

// Where a route's audio comes from, tagged by "kind": BridgeSource::App or BridgeSource::Mic.
struct BridgeSource : std::variant<BridgeSourceApp, BridgeSourceMic> {
  using Base = std::variant<BridgeSourceApp, BridgeSourceMic>;
  using App = BridgeSourceApp;
  using Mic = BridgeSourceMic;
  using Base::Base;
  using Base::operator=;
};

// An application that receives a route's audio.
struct BridgeTargetApp {
  static constexpr std::string_view json_tag = "app";
  std::string app_id;
  std::string name;
  std::optional<std::string> bundle_path;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("app_id", &BridgeTargetApp::app_id),
                      field("name", &BridgeTargetApp::name),
                      field("bundle_path", &BridgeTargetApp::bundle_path).dflt()};
  }
  bool operator==(const BridgeTargetApp&) const = default;
};

// A web origin that receives a route's audio.
struct BridgeTargetWeb {
  static constexpr std::string_view json_tag = "web";
  std::string origin;
  static constexpr auto json_fields() {
    return std::tuple{json::field("origin", &BridgeTargetWeb::origin)};
  }
  bool operator==(const BridgeTargetWeb&) const = default;
};

// Where a route's audio goes, tagged by "kind": BridgeTarget::App or BridgeTarget::Web.
struct BridgeTarget : std::variant<BridgeTargetApp, BridgeTargetWeb> {
  using Base = std::variant<BridgeTargetApp, BridgeTargetWeb>;
  using App = BridgeTargetApp;
  using Web = BridgeTargetWeb;
  using Base::Base;
  using Base::operator=;
};

// One route; `id` and `name` are required on reading.
struct BridgeRoute {
  std::string id;
  std::string name;
  bool enabled = true;
  std::vector<BridgeSource> sources;
  std::vector<BridgeTarget> targets;
  bool mute_sources = false;

  static constexpr auto json_fields() {
    using json::field;
    using T = BridgeRoute;
    return std::tuple{field("id", &T::id),
                      field("name", &T::name),
                      field("enabled", &T::enabled).dflt(),
                      field("sources", &T::sources).dflt(),
                      field("targets", &T::targets).dflt(),
                      field("mute_sources", &T::mute_sources).dflt()};
  }
  bool operator==(const BridgeRoute&) const = default;
};

// The section. The default has no routes and no saved input device.
struct BridgeConfig {
  std::vector<BridgeRoute> routes;
  std::optional<std::string> saved_default_input_uid;

  // Throws zc_core::Error with the first failing rule's message: the route count, then per route
  // its id, the id's uniqueness and its name. Changes nothing.
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("routes", &BridgeConfig::routes),
                      field("saved_default_input_uid", &BridgeConfig::saved_default_input_uid)};
  }
  bool operator==(const BridgeConfig&) const = default;
};

// Reads the route list that the user interface sends: a JSON array of routes. Throws
// json::ReadError.
std::vector<BridgeRoute> read_bridge_routes(const json::Value& value);

// The value form of a route list: generic objects with their keys in ascending order.
nlohmann::json bridge_routes_value(const std::vector<BridgeRoute>& routes);

}  // namespace zc_core::config

template <>
struct zc_core::json::TagKey<zc_core::config::BridgeSource::Base> {
  static constexpr std::string_view key = "kind";
};
template <>
struct zc_core::json::TagKey<zc_core::config::BridgeTarget::Base> {
  static constexpr std::string_view key = "kind";
};
template <>
struct zc_core::json::Codec<zc_core::config::BridgeSource>
    : zc_core::json::Codec<zc_core::config::BridgeSource::Base> {};
template <>
struct zc_core::json::Codec<zc_core::config::BridgeTarget>
    : zc_core::json::Codec<zc_core::config::BridgeTarget::Base> {};
