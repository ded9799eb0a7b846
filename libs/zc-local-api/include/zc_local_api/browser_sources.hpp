#pragma once
// The registry of connected browser extensions: per control-channel connection its tabs, the tab
// recordings it reports, its browser and profile, and the sending end of its outbound queue.
// The local API's start creates it empty; the control channels (browser_channel.cpp) fill it,
// the desktop's commands read it and queue messages through it. Thread-safe: every operation
// holds the connections' mutex only for a stretch that never waits (queues are tried, never
// waited on), so the main thread may call any of them except profiles().
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_core/sources.hpp"
#include "zc_local_api/chrome_profiles.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_local_api::browser_sources {

using chrome_profiles::ChromeProfile;

// Bounds of what one extension can make the registry hold or send.
inline constexpr std::size_t kMaxTabs = 1000;
inline constexpr std::size_t kMaxRecordings = 64;
inline constexpr std::size_t kMaxPeaks = 400;
inline constexpr std::size_t kOutboundCapacity = 16;
inline constexpr std::size_t kMaxTitleChars = 240;
inline constexpr std::size_t kMaxSiteChars = 128;
inline constexpr std::size_t kMaxBrowserBytes = 128;

// One tab recording as the extension reports it. Written without its peaks.
struct TabRecording {
  std::int64_t tab_id = 0;
  std::string session_id;
  std::string backend;  // "local": the extension's own recording
  std::string status;
  bool paused = false;
  bool muted = false;
  std::optional<zc_core::SummaryMode> mode;
  std::string title;
  std::string started_at;
  std::int64_t elapsed_ms = 0;
  std::optional<float> level_db;
  std::vector<float> peaks;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("tab_id", &TabRecording::tab_id),
                      field("session_id", &TabRecording::session_id),
                      field("backend", &TabRecording::backend),
                      field("status", &TabRecording::status),
                      field("paused", &TabRecording::paused).dflt(),
                      field("muted", &TabRecording::muted).dflt(),
                      field("mode", &TabRecording::mode),
                      field("title", &TabRecording::title).dflt(),
                      field("started_at", &TabRecording::started_at).dflt(),
                      field("elapsed_ms", &TabRecording::elapsed_ms).dflt(),
                      field("level_db", &TabRecording::level_db),
                      field("peaks", &TabRecording::peaks).dflt()};
  }
};

// One tab that can be recorded.
struct BrowserSource {
  std::string source_id;  // zc_core::chromium_source_id(browser, tab id, client id)
  std::optional<std::string> bundle_id;
  std::string app;
  std::string title;
  std::string site;
  bool audible = false;
  bool standalone_recording = false;
  std::uint64_t ordinal = 0;  // 1-based position in its snapshot
  std::optional<ChromeProfile> profile;
  std::optional<std::uint32_t> profile_slot;
  std::optional<TabRecording> recording;  // filled in by list()
};

struct ProfileState {
  std::string dir;
  std::string name;
  bool open = false;       // in the browser's last-active list
  bool extension = false;  // a connected extension runs in it
};

struct BrowserProfiles {
  std::string bundle_id;
  std::vector<ProfileState> profiles;
  bool unresolved = false;  // a connected extension of this browser has no resolved profile
};

// The JSON forms: every member in declaration order, absent values as null, no peaks.
nlohmann::ordered_json to_json(const TabRecording& recording);
nlohmann::ordered_json to_json(const BrowserSource& source);
nlohmann::ordered_json to_json(const ProfileState& state);
nlohmann::ordered_json to_json(const BrowserProfiles& browser);

// A focus request: bring the tab to the front and record it.
struct Focus {
  std::optional<std::string> context_project_id;
  std::int64_t tab_id = 0;
  zc_core::SummaryMode mode = zc_core::SummaryMode::kLive;
  bool mute_playback = false;
};
// {"context_project_id" (only when given), "mode", "mute_playback", "tab_id"}.
nlohmann::json to_json(const Focus& focus);

using Outbound = zc_runtime::QueueSender<nlohmann::json>;

// One registered control-channel connection.
struct Connection {
  std::vector<std::pair<std::int64_t, BrowserSource>> sources;
  std::vector<TabRecording> recordings;
  std::optional<std::string> browser;
  std::optional<ChromeProfile> profile;
  Outbound sender;
};

// Listeners of a registry's changes, shared with the subscriptions that remove them.
struct ChangeListeners;

class BrowserSources {
 public:
  BrowserSources();
  BrowserSources(const BrowserSources&) = delete;
  BrowserSources& operator=(const BrowserSources&) = delete;

  // A registered change listener; destroying it (or reset()) removes the listener, also after the
  // registry has gone. Moves, never copies.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<ChangeListeners> listeners, std::uint64_t id)
        : listeners_(std::move(listeners)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::shared_ptr<ChangeListeners> listeners_;
    std::uint64_t id_ = 0;
  };

  // Calls `listener` after every change the control channels make (a snapshot, a recordings
  // update, a connection's start and end), on the channel's thread, never under the connections'
  // mutex. It runs on the asynchronous runtime: it must be quick and never wait (note that
  // something changed, read the list elsewhere), and must not subscribe or unsubscribe itself.
  [[nodiscard]] Subscription on_change(std::function<void()> listener);
  // Tells the listeners; costs one atomic read while there are none. Never under the mutex.
  void notify_changed() const;

  // Every tab of every connection, one per source id, with its recording attached, by app, then
  // ordinal, then source id.
  std::vector<BrowserSource> list() const;
  // Queues {"action","session_id","t":"control","tab_id"} plus the members of `extra` (when an
  // object) on the connection of the first recording with this id. Whether it was queued; no
  // other connection is tried.
  bool control(const std::string& recording_id, const std::string& action,
               const nlohmann::json& extra) const;
  // Queues {"action","session_id","t":"control"} on every connection; whether any took it.
  bool broadcast_control(const std::string& recording_id, const std::string& action) const;
  // Queues a focus request on the first connection listing the source whose queue takes it; its
  // bundle id (maybe none). Throws zc_core::Error "This browser tab is no longer connected".
  std::optional<std::string> focus_with_context(
      const std::string& source_id, zc_core::SummaryMode mode, bool mute_playback,
      const std::optional<std::string>& context_project_id) const;
  // A copy of the first tab recording with this recording id.
  std::optional<TabRecording> recording(const std::string& recording_id) const;
  // The known browsers that have readable profiles, with the connections' profiles marked. Reads
  // files: call it where blocking is allowed.
  std::vector<BrowserProfiles> profiles() const;

  // ---- for the control channel ----
  std::uint64_t take_connection_id() { return next_connection_id_.fetch_add(1); }
  const std::shared_ptr<chrome_profiles::ProfileResolver>& resolver() const { return resolver_; }
  // Runs `fn(connections)` under the connections' mutex; `fn` must not wait.
  template <class Fn>
  decltype(auto) with_connections(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(connections_);
  }

 private:
  friend std::optional<std::uint32_t> snapshot_marker_slot(BrowserSources&,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&);
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::shared_ptr<chrome_profiles::ProfileResolver> resolver_;
  std::mutex slots_mutex_;
  std::map<std::pair<std::optional<std::string>, std::string>, std::uint32_t> slots_;
  std::atomic<std::uint64_t> next_connection_id_{0};
  const std::shared_ptr<ChangeListeners> listeners_;
};

// The browser's display name: "Google Chrome" for none, empty or unknown identifiers.
std::string browser_label(const std::optional<std::string>& bundle_id);

// The profile slot of a marker within its browser (ASCII case ignored): 1, 2, ... in the order
// markers were first seen, kept for the whole run; none without a marker.
std::optional<std::uint32_t> snapshot_marker_slot(BrowserSources& registry,
                                                  const std::optional<std::string>& browser,
                                                  const std::optional<std::string>& marker);

}  // namespace zc_local_api::browser_sources
