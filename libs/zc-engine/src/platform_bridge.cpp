// The bridge layer over zc_capture_macos::bridge: the one BridgeManager of a platform, its status
// as JSON, and the readers, default input and virtual-device installation shown while it is off.
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/manager.hpp"
#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_engine/bridge_layer.hpp"

namespace zc_engine {
namespace {

namespace bridge = zc_capture_macos::bridge;

// Adapts the macOS bridge manager to the engine's AudioBridge and BridgeLayer interfaces, adding
// little beyond turning results into JSON. PlatformBridge answers its queries from the platform it
// holds and, on start, creates a manager, wraps it in a PlatformAudioBridge and hands that to the
// caller. It keeps no reference to the manager, so later route changes, PCM listening and shutdown
// go through the returned object.
class PlatformAudioBridge final : public AudioBridge {
 public:
  explicit PlatformAudioBridge(std::shared_ptr<bridge::BridgeManager> manager)
      : manager_(std::move(manager)) {}

  nlohmann::json status() const override { return zc_core::json::to_value(manager_->status()); }
  void set_routes(std::vector<zc_core::config::BridgeRoute> routes) override {
    manager_->set_routes(std::move(routes));
  }
  void set_guard_exe(std::filesystem::path exe) override { manager_->set_guard_exe(std::move(exe)); }
  std::uint64_t listen_pcm(const std::string& route_id, PcmCallback callback) override {
    return manager_->listen_pcm(route_id, std::move(callback));
  }
  void unlisten_pcm(std::uint64_t id) override { manager_->unlisten_pcm(id); }
  void shutdown() override { manager_->shutdown(); }

 private:
  std::shared_ptr<bridge::BridgeManager> manager_;
};

// Both members are const, so each start uses the same platform and guard path. Nothing here
// remembers a started bridge; keeping to one at a time is up to the caller.
class PlatformBridge final : public BridgeLayer {
 public:
  PlatformBridge(zc_capture_macos::Platform platform, std::optional<std::filesystem::path> guard)
      : platform_(std::move(platform)), guard_(std::move(guard)) {}

  std::shared_ptr<AudioBridge> start(std::vector<zc_core::config::BridgeRoute> routes,
                                     std::optional<std::string> saved_input,
                                     SavedInputCallback on_saved) override {
    auto manager = bridge::BridgeManager::start(platform_, std::move(routes),
                                                std::move(saved_input), std::move(on_saved));
    // The guard path can only be set on a manager that already exists, so it follows start; with
    // no path given, the manager keeps its own setting.
    if (guard_) manager->set_guard_exe(*guard_);
    return std::make_shared<PlatformAudioBridge>(std::move(manager));
  }
  nlohmann::json readers() override {
    return zc_core::json::to_value(bridge::readers(platform_));
  }
  std::optional<std::string> default_input_uid() override {
    // The audio pointer is dereferenced here and in installed(), so the platform must be built
    // with one.
    return bridge::default_input_uid(*platform_.audio);
  }
  bool installed() override { return bridge::driver::installed(*platform_.audio); }
  std::optional<std::string> installed_version() override {
    return bridge::driver::installed_version();
  }

 private:
  const zc_capture_macos::Platform platform_;
  const std::optional<std::filesystem::path> guard_;
};

}  // namespace

// The layer stores its own copy of the platform, so the caller's object need not outlive it.
std::shared_ptr<BridgeLayer> platform_bridge(const zc_capture_macos::Platform& platform,
                                             std::optional<std::filesystem::path> guard_exe) {
  return std::make_shared<PlatformBridge>(platform, std::move(guard_exe));
}

std::shared_ptr<BridgeLayer> machine_bridge(std::optional<std::filesystem::path> guard_exe) {
  return platform_bridge(zc_capture_macos::default_platform(), std::move(guard_exe));
}

}  // namespace zc_engine
