// The engine's audio bridge: started once from the settings, the default input it saves kept in
// the settings, routes saved and handed on, PCM listeners, and the state the user interface shows.
#include <algorithm>

#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {
namespace {

using nlohmann::json;
using zc_core::config::BridgeRoute;

// What the user interface shows while no bridge runs: no live routes, the machine's readers and
// default input, and whether the virtual device is installed.
json idle_status(BridgeLayer* layer) {
  json driver = json::object();
  driver["installed"] = layer ? layer->installed() : false;
  const auto version = layer ? layer->installed_version() : std::nullopt;
  driver["version"] = version ? json(*version) : json(nullptr);
  driver["active"] = false;
  driver["clients"] = json::array();
  driver["error"] = nullptr;

  json status = json::object();
  status["routes"] = json::array();
  status["readers"] = layer ? layer->readers() : json::array();
  const auto input = layer ? layer->default_input_uid() : std::nullopt;
  status["default_input_uid"] = input ? json(*input) : json(nullptr);
  status["driver"] = std::move(driver);
  return status;
}

}  // namespace

void Engine::start_bridge() {
  if (!options_.bridge) return;
  const auto settings = config();
  // The bridge outlives no engine: its callback only reaches one that still exists.
  std::weak_ptr<Engine> weak = weak_from_this();
  SavedInputCallback on_saved = [weak](const std::optional<std::string>& uid) {
    const auto engine = weak.lock();
    if (!engine) return;
    try {
      engine->update_config(
          [&](zc_core::config::Config& c) { c.bridge.saved_default_input_uid = uid; });
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("could not save the default input to restore: {}", e.what());
    }
  };
  std::lock_guard lock(bridge_start_mu_);
  if (bridge_.load()) return;
  bridge_.store(options_.bridge->start(
      settings.bridge.routes, settings.bridge.saved_default_input_uid, std::move(on_saved)));
}

void Engine::stop_bridge() {
  if (const auto bridge = bridge_.load()) bridge->shutdown();
}

void Engine::set_bridge_guard(const std::filesystem::path& exe) {
  if (const auto bridge = bridge_.load()) bridge->set_guard_exe(exe);
}

json Engine::bridge_state() const {
  json state = json::object();
  state["routes"] = zc_core::config::bridge_routes_value(config().bridge.routes);
  const auto bridge = bridge_.load();
  state["status"] = bridge ? bridge->status() : idle_status(options_.bridge.get());
  state["max_routes"] = zc_core::config::MAX_BRIDGE_ROUTES;
  return state;
}

std::uint64_t Engine::bridge_listen(const std::string& route_id, PcmCallback listener) {
  const auto routes = config().bridge.routes;
  const bool known = std::any_of(routes.begin(), routes.end(), [&](const BridgeRoute& route) {
    return route.id == route_id && route.enabled;
  });
  if (!known) throw zc_core::Error(fmt::format("no audio bridge route {}", route_id));
  const auto bridge = bridge_.load();
  if (!bridge) throw zc_core::Error("The audio bridge is not running");
  return bridge->listen_pcm(route_id, std::move(listener));
}

void Engine::bridge_unlisten(std::uint64_t listener_id) {
  if (const auto bridge = bridge_.load()) bridge->unlisten_pcm(listener_id);
}

json Engine::save_bridge_routes(const std::vector<BridgeRoute>& routes) {
  zc_core::config::BridgeConfig{routes, std::nullopt}.validate();
  update_config([&](zc_core::config::Config& c) { c.bridge.routes = routes; });
  // The settings lock is released by now: the bridge's saved-input callback takes it while the
  // bridge holds its own lock, so the bridge is never called with the settings lock held.
  if (const auto bridge = bridge_.load()) bridge->set_routes(routes);
  return bridge_state();
}

}  // namespace zc_engine
