// The supervisor's pass: public devices per enabled route, PCM taps for routes with listeners,
// the zero-setup step and the status snapshot.
#include "zc_capture_macos/bridge/supervisor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "pcm_tap.hpp"
#include "zc_capture_macos/bridge/zero_setup.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge {

namespace {

using zc_core::config::BridgeRoute;
using namespace std::chrono_literals;

// Started and ended applications are noticed by a pass, not by a notification, so this sets how
// late the bridge reacts to them. Changes made through the manager wake the thread earlier.
constexpr Duration kPassInterval = 1500ms;

std::shared_ptr<spdlog::logger> log() {
  return zc_runtime::logger("zc_capture_macos");
}

std::string error_text(const std::exception& e) {
  return e.what();
}

// A route's public device: its tap and the device that offers it. Destroys both (device first).
class PublicBridge {
 public:
  PublicBridge(std::shared_ptr<AudioSystem> audio, std::string name,
               std::vector<AudioObjectId> objs, bool mute)
      : audio_(std::move(audio)), name(std::move(name)), objs(std::move(objs)), mute(mute) {}
  // An object that was not created is still kNoObject and is skipped, so a bridge whose
  // construction failed half way cleans up what it has.
  ~PublicBridge() {
    if (device != kNoObject) audio_->destroy_tap_device(device);
    if (tap != kNoObject) audio_->destroy_tap(tap);
  }
  PublicBridge(const PublicBridge&) = delete;
  PublicBridge& operator=(const PublicBridge&) = delete;

 private:
  std::shared_ptr<AudioSystem> audio_;

 public:
  std::string name;
  std::vector<AudioObjectId> objs;
  bool mute = false;
  AudioObjectId tap = kNoObject;
  AudioObjectId device = kNoObject;
};

// Brings the system in line with the enabled routes, pass by pass. The maps hold what earlier
// passes built, so a pass changes just what differs. It lives on the supervisor thread and needs
// no lock of its own; locks are taken for the shared Inner state.
class Supervisor {
 public:
  explicit Supervisor(std::shared_ptr<Inner> inner)
      : inner_(std::move(inner)), audio_(inner_->platform.audio) {}

  ~Supervisor() {
    pcm_taps_.clear();
    zero_.feed.reset();
    // Destroying the guard would kill its process while our microphone may still be the default
    // input. It is handed to shutdown(), which ends it after the restore.
    if (zero_.guard) {
      std::lock_guard lock(inner_->handed_mu);
      inner_->handed_guard = std::move(zero_.guard);
      zero_.guard.reset();
    }
    bridges_.clear();
    route_errors_.clear();
  }

  void pass() {
    std::vector<BridgeRoute> enabled;
    for (BridgeRoute& r : inner_->routes_copy()) {
      if (r.enabled) enabled.push_back(std::move(r));
    }
    std::set<std::string> enabled_ids;
    for (const BridgeRoute& r : enabled) enabled_ids.insert(r.id);
    // Bridges of removed or disabled routes go first, before any new device is created.
    std::erase_if(bridges_, [&](const auto& entry) { return !enabled_ids.contains(entry.first); });

    std::vector<AppAudioInfo> apps;
    try {
      // If this fails, apps stays empty and the pass goes on as if no source were running: bridges
      // are pointed at no processes and PCM taps are closed until a later pass succeeds.
      apps = capture::list_apps(inner_->platform);
    } catch (const std::exception&) {
    }

    std::vector<RouteStatus> rows;
    for (const BridgeRoute& route : enabled) rows.push_back(public_device(route, apps));
    update_pcm_taps(enabled, apps);
    const ZeroSetupResult zero = zero_.step(*inner_, enabled, apps);

    // The results are published together at the end, so status() does not see half a pass and does
    // not wait for the device work above.
    std::lock_guard lock(inner_->status_mu);
    inner_->status.routes = std::move(rows);
    inner_->status.driver.active = zero.active;
    inner_->status.driver.route_id = zero.route_id;
    inner_->status.driver.error = zero.error;
    inner_->status.driver.feed_peak = zero.feed_peak;
  }

 private:
  // Creates or adjusts one route's device and reports on it. Errors end up in the row instead of
  // being thrown, so one failing route does not stop the others.
  RouteStatus public_device(const BridgeRoute& route, const std::vector<AppAudioInfo>& apps) {
    auto [objs, running] = source_objs(route.sources, apps);
    auto existing = bridges_.find(route.id);
    // The device gets its name at creation, so a rename rebuilds it. Changed sources or muting go
    // through retarget(), which keeps the device in place for the applications using it.
    if (existing != bridges_.end() && existing->second->name != route.name) {
      bridges_.erase(existing);
      existing = bridges_.end();
    }
    try {
      if (existing != bridges_.end()) {
        PublicBridge& b = *existing->second;
        if (b.objs != objs || b.mute != route.mute_sources) retarget(b, objs, route.mute_sources);
      } else {
        create(route, objs);
      }
      route_errors_.erase(route.id);
    } catch (const std::exception& e) {
      const std::string text = error_text(e);
      auto it = route_errors_.find(route.id);
      // A lasting failure comes back with each pass, so it is logged again only when its text
      // changes.
      if (it == route_errors_.end() || it->second != text) {
        log()->warn("audio bridge route failed route={} error={}", route.id, text);
      }
      route_errors_[route.id] = text;
    }
    RouteStatus row;
    row.id = route.id;
    row.device_uid = std::string(kDevicePrefix) + route.id;
    row.device_name = device_name(route.name);
    // Can be true together with an error: when a retarget fails, the existing bridge stays.
    row.live = bridges_.contains(route.id);
    row.sources_running = std::move(running);
    if (auto it = route_errors_.find(route.id); it != route_errors_.end()) row.error = it->second;
    return row;
  }

  void retarget(PublicBridge& b, const std::vector<AudioObjectId>& objs, bool mute) {
    TapDescription description;
    try {
      // Starts from the tap's current description, so that fields other than processes and muting
      // keep their values.
      description = audio_->tap_description(b.tap);
    } catch (const PlatformError& e) {
      throw zc_core::Error("bridge tap description: " + error_text(e));
    }
    description.processes = objs;
    description.muted = mute;
    try {
      audio_->set_tap_description(b.tap, description);
    } catch (const PlatformError& e) {
      throw zc_core::Error("update bridge tap: " + error_text(e));
    }
    // Recorded after the update succeeded. After a failure the old values still differ from the
    // wanted ones, and the next pass tries again.
    b.objs = objs;
    b.mute = mute;
  }

  // An empty objs is accepted: the device is offered even while none of the route's sources run.
  void create(const BridgeRoute& route, const std::vector<AudioObjectId>& objs) {
    auto b = std::make_unique<PublicBridge>(audio_, route.name, objs, route.mute_sources);
    try {
      b->tap = audio_->create_tap(
          TapDescription{objs, true, route.mute_sources, std::string(kTapPrefix) + route.id});
    } catch (const PlatformError& e) {
      throw zc_core::Error("create bridge tap: " + error_text(e));
    }
    TapDeviceDescription description;
    description.name = device_name(route.name);
    description.uid = std::string(kDevicePrefix) + route.id;
    description.is_private = false;
    try {
      description.tap_uid = audio_->tap_uid(b->tap);
    } catch (const PlatformError& e) {
      throw zc_core::Error("bridge tap uid: " + error_text(e));
    }
    try {
      b->device = audio_->create_tap_device(description);
    } catch (const PlatformError& e) {
      throw zc_core::Error("create bridge device: " + error_text(e));
    }
    log()->info("audio bridge device created route={} objs={}", route.id, fmt::join(objs, ","));
    // Until here the local pointer owns the bridge, so a throw from any step above destroys the
    // tap already made.
    bridges_[route.id] = std::move(b);
  }

  void update_pcm_taps(const std::vector<BridgeRoute>& enabled,
                       const std::vector<AppAudioInfo>& apps) {
    // The ids are copied so that the registry lock is free while taps are closed. A pump thread
    // needs that lock to deliver, and closing a tap waits for its pump.
    std::set<std::string> wanted;
    {
      std::lock_guard lock(inner_->registry->mu);
      for (const auto& [id, entry] : inner_->registry->listeners) wanted.insert(entry.first);
    }
    std::set<std::string> enabled_ids;
    for (const BridgeRoute& r : enabled) enabled_ids.insert(r.id);
    std::erase_if(pcm_taps_, [&](const auto& entry) {
      return !wanted.contains(entry.first) || !enabled_ids.contains(entry.first);
    });
    for (const BridgeRoute& route : enabled) {
      if (!wanted.contains(route.id)) continue;
      auto objs = source_objs(route.sources, apps).first;
      if (auto it = pcm_taps_.find(route.id); it != pcm_taps_.end()) {
        if (it->second->objs() == objs && it->second->mute() == route.mute_sources) continue;
        // The old tap is closed before its replacement starts, and stays gone if the new objs are
        // empty.
        pcm_taps_.erase(it);
      }
      if (objs.empty()) continue;
      try {
        // The right side is evaluated before the map entry is made, so a throw leaves no null
        // pointer for the lookup above to dereference. The next pass then tries again.
        pcm_taps_[route.id] =
            PcmTap::start(inner_->platform, route.id, objs, route.mute_sources, inner_->registry);
      } catch (const std::exception& e) {
        log()->warn("audio bridge web stream failed route={} error={}", route.id, e.what());
      }
    }
  }

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<AudioSystem> audio_;
  std::map<std::string, std::unique_ptr<PublicBridge>> bridges_;
  // The last failure per route, for the status row and for suppressing repeated log lines.
  std::map<std::string, std::string> route_errors_;
  std::map<std::string, std::unique_ptr<PcmTap>> pcm_taps_;
  ZeroSetup zero_;
};

}  // namespace

void supervise(std::shared_ptr<Inner> inner) {
  // Destroyed on this thread when the loop ends, so its cleanup is complete before shutdown()'s
  // join returns.
  Supervisor supervisor(inner);
  while (!inner->stop.load()) {
    // The first pass runs without waiting; stop is tested again after each wait.
    supervisor.pass();
    inner->platform.clock->park(inner->parker, kPassInterval);
  }
}

}  // namespace zc_capture_macos::bridge
