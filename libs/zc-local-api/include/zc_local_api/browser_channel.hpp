#pragma once
// The extension control channel, GET "/v1/browser-sources": one task per connection reads the
// extension's snapshots and recordings updates into the registry, turns its own ("local")
// recordings into engine events, and writes what the registry queued for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_local_api/browser_sources.hpp"
#include "zc_local_api/router.hpp"

namespace zc_net::server {
class ServerWebSocket;
}

namespace zc_local_api::browser_sources {

inline constexpr std::size_t kMaxControlMessage = 524288;

struct Tab {
  std::int64_t id = 0;
  std::string title;
  std::string site;
  bool audible = false;
  bool standalone_recording = false;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("id", &Tab::id), field("title", &Tab::title),
                      field("site", &Tab::site), field("audible", &Tab::audible),
                      field("standalone_recording", &Tab::standalone_recording).dflt()};
  }
};

struct Snapshot {
  std::string client_id;
  std::optional<std::string> browser;
  std::optional<std::string> profile_marker;
  std::optional<std::string> extension_id;
  std::vector<Tab> tabs;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("client_id", &Snapshot::client_id),
                      field("browser", &Snapshot::browser),
                      field("profile_marker", &Snapshot::profile_marker),
                      field("extension_id", &Snapshot::extension_id),
                      field("tabs", &Snapshot::tabs)};
  }
};

struct RecordingsUpdate {
  std::vector<TabRecording> recordings;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("recordings", &RecordingsUpdate::recordings)};
  }
};

// A snapshot or recordings update as the channel reads it: one JSON object, strict about types
// and repeated keys; none when refused.
std::optional<Snapshot> read_snapshot(std::string_view text);
std::optional<RecordingsUpdate> read_recordings(std::string_view text);

// The sources a snapshot registers: its first 1000 tabs, titles and sites cut, with the
// snapshot's browser (already checked), profile and slot.
std::vector<std::pair<std::int64_t, BrowserSource>> snapshot_sources(
    Snapshot& snapshot, const std::optional<std::string>& browser,
    const std::optional<ChromeProfile>& profile, std::optional<std::uint32_t> slot);

// Handler of GET "/v1/browser-sources": upgrades (subprotocol "zc.v1", messages up to 512 KiB)
// and runs the channel.
boost::asio::awaitable<Response> upgrade(ApiRequest& request);

// The channel on an upgraded socket, until it ends; never throws.
boost::asio::awaitable<void> run(std::shared_ptr<zc_net::server::ServerWebSocket> socket,
                                 ApiState state);

}  // namespace zc_local_api::browser_sources
