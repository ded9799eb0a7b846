#pragma once
// BridgeLayer: what the engine asks of the audio bridge — starting the one bridge of the process,
// and the input readers, default input and virtual-device installation shown while no bridge
// runs. AudioBridge is a started bridge. The desktop plugs in the machine's bridge; tests a fake.
// Implementations are shared and safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/config/bridge.hpp"

namespace zc_capture_macos {
struct Platform;
}

namespace zc_engine {

// Told every change of the input device the bridge will restore (none: it forgot it). The bridge
// calls it on its own threads while it holds its saved-input lock.
using SavedInputCallback = std::function<void(const std::optional<std::string>& uid)>;
// Receives mono 48 kHz signed 16-bit blocks of a route.
using PcmCallback = std::function<void(std::span<const std::int16_t> samples)>;

class AudioBridge {
 public:
  virtual ~AudioBridge() = default;
  // The bridge's status as JSON: "routes", "readers", "default_input_uid", "driver". Never fails.
  virtual nlohmann::json status() const = 0;
  // Replaces the routes; they take effect at the bridge's next pass.
  virtual void set_routes(std::vector<zc_core::config::BridgeRoute> routes) = 0;
  // The program the bridge starts its crash guard from.
  virtual void set_guard_exe(std::filesystem::path exe) = 0;
  // Registers a listener of a route's PCM and returns its id. Throws the bridge's error.
  virtual std::uint64_t listen_pcm(const std::string& route_id, PcmCallback callback) = 0;
  virtual void unlisten_pcm(std::uint64_t id) = 0;
  // Stops the bridge, gives the saved default input back (which may call the saved-input
  // callback on this thread) and removes its devices. Harmless when repeated.
  virtual void shutdown() = 0;
};

class BridgeLayer {
 public:
  virtual ~BridgeLayer() = default;
  // Starts the bridge on `routes`; `saved_input` is the persisted input to restore (the callback
  // is not told of it). Never fails.
  virtual std::shared_ptr<AudioBridge> start(std::vector<zc_core::config::BridgeRoute> routes,
                                             std::optional<std::string> saved_input,
                                             SavedInputCallback on_saved) = 0;
  // The applications reading input devices, as a JSON array.
  virtual nlohmann::json readers() = 0;
  // The system default input's UID, or none.
  virtual std::optional<std::string> default_input_uid() = 0;
  // Whether both virtual devices exist, and the installed driver's version.
  virtual bool installed() = 0;
  virtual std::optional<std::string> installed_version() = 0;
};

// The bridge of `platform` (the machine's own: zc_capture_macos::default_platform()); every bridge
// it starts guards the default input with `guard_exe` when given (the desktop program, whose
// entry runs the guard), else runs without a guard.
std::shared_ptr<BridgeLayer> platform_bridge(const zc_capture_macos::Platform& platform,
                                             std::optional<std::filesystem::path> guard_exe);
std::shared_ptr<BridgeLayer> machine_bridge(std::optional<std::filesystem::path> guard_exe);

}  // namespace zc_engine
