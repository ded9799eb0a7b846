#pragma once
// The audio layer under capture: process objects (each process the sound server knows, with
// whether it plays or records), process taps read through a private tap device with a real-time
// IO callback, input devices opened through an input unit, and the default input. Two
// implementations: PulseAudioSystem (the sound server) and SimAudioSystem (in process, for
// tests). Every implementation is safe to call from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zc_core/error.hpp"

namespace zc_capture_macos {

// Ids of process objects, taps and devices; 0 names nothing.
using AudioObjectId = std::uint32_t;
inline constexpr AudioObjectId kNoObject = 0;

// A failed call into the audio layer. The message is the layer's status text and code, e.g.
// "Connection refused (6)"; callers put their own prefix in front ("create tap: ...").
class PlatformError : public zc_core::Error {
 public:
  PlatformError(const std::string& text, int code);
  int code() const { return code_; }

 private:
  int code_;
};

struct ProcessObjectInfo {
  AudioObjectId id = kNoObject;
  std::int32_t pid = 0;
  bool running_output = false;  // one of its output streams is running
  bool running_input = false;   // one of its input streams is running
  std::string name;             // the name the process gave the sound server; may be empty
};

// Linear PCM layout of a tap or a device.
struct StreamFormat {
  double sample_rate = 0;
  bool is_float = true;
  std::uint32_t bits_per_channel = 32;
  std::uint32_t channels = 0;
};

struct TapDescription {
  std::vector<AudioObjectId> processes;  // process objects whose output is tapped
  bool stereo = false;                   // false: mixed down to one channel
  bool muted = false;                    // tapped processes are not heard on their own output
  std::string name;
};

// A device whose input is one tap. Private: only this process sees it (reading through an IO
// proc). Public (is_private false): every program can record the tap from it as an input device
// named `name`, until it is destroyed. With a main sub-device (its UID): the device's output is
// that device's, written by a duplex IO proc.
struct TapDeviceDescription {
  std::string name;
  std::string uid;
  std::string tap_uid;
  bool is_private = true;
  bool tap_autostart = true;
  bool drift_compensation = true;
  std::string main_subdevice;  // empty: none
};

// One buffer of an IO cycle: interleaved samples in the tap's format.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  const void* data = nullptr;
};

// The real-time IO callback of a tap device: called once per cycle with the cycle's input
// buffers and the client pointer given at registration. Must not block, lock or allocate.
using IoProc = int (*)(std::span<const AudioBuffer> input, void* client) noexcept;
using IoProcId = std::uint32_t;

// One output buffer of an IO cycle: interleaved 32-bit float frames the callback fills.
struct OutputBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  void* data = nullptr;
};
// The real-time callback of a device with a main sub-device: the tap's input buffers in, the
// sub-device's output buffers to fill. Same rules as IoProc.
using DuplexIoProc = int (*)(std::span<const AudioBuffer> input,
                             std::span<const OutputBuffer> output, void* client) noexcept;

// One input cycle of an input unit: `frames` interleaved frames of `channels` 32-bit floats.
// `data` is null for a stretch the device could not deliver (silence), and `status` is not 0
// when rendering the input failed.
struct InputSlice {
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  const float* data = nullptr;
  int status = 0;
};
using InputProc = int (*)(const InputSlice& slice, void* client) noexcept;

struct DeviceInfo {
  AudioObjectId id = kNoObject;
  std::optional<std::string> name;
  std::optional<std::string> uid;
  std::uint32_t input_channels = 0;  // 0 when it has no input or the count is unreadable
  std::uint32_t output_channels = 0;
};

// An input unit opened on one device: the device-side format, then a start with the captured
// channel count (all of the device's) and the input callback. Stopping (or dropping) returns
// after the last callback has finished. Not copyable; owned by one thread.
class InputUnit {
 public:
  virtual ~InputUnit() = default;
  // Format of the device side. Throws PlatformError.
  virtual StreamFormat device_format() = 0;
  // Largest number of frames one callback can carry.
  virtual std::uint32_t max_frames_per_slice() = 0;
  // Starts delivering input to `proc`. Throws PlatformError.
  virtual void start(InputProc proc, void* client) = 0;
  virtual void stop() noexcept = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Every process object. Throws PlatformError when the list cannot be read.
  virtual std::vector<ProcessObjectInfo> process_objects() = 0;

  // How many times the layer has lost the audio service (its server went away) since it was
  // made. Taps and input units made before a loss hear nothing of the service afterwards, even
  // once it is back: their owners make new ones. Cheap; a layer without a service never loses it.
  virtual std::uint64_t service_losses() { return 0; }
  // Why the service was last lost ("Connection terminated (11)"); empty before any loss.
  virtual std::string last_service_loss() { return {}; }

  // Taps. Each throws PlatformError on failure; destroy_* never fail and ignore unknown ids.
  virtual AudioObjectId create_tap(const TapDescription& description) = 0;
  virtual StreamFormat tap_format(AudioObjectId tap) = 0;
  virtual std::string tap_uid(AudioObjectId tap) = 0;
  virtual TapDescription tap_description(AudioObjectId tap) = 0;
  // Changes a tap in place (its processes and mute); running IO goes on.
  virtual void set_tap_description(AudioObjectId tap, const TapDescription& description) = 0;
  virtual void destroy_tap(AudioObjectId tap) noexcept = 0;

  // Private tap devices and their IO.
  virtual AudioObjectId create_tap_device(const TapDeviceDescription& description) = 0;
  virtual IoProcId create_io_proc(AudioObjectId device, IoProc proc, void* client) = 0;
  // For a device with a main sub-device. Throws PlatformError.
  virtual IoProcId create_duplex_io_proc(AudioObjectId device, DuplexIoProc proc, void* client) = 0;
  virtual void start_device(AudioObjectId device, IoProcId proc) = 0;
  // Returns once the IO callback has stopped; it is not called again.
  virtual void stop_device(AudioObjectId device, IoProcId proc) noexcept = 0;
  virtual void destroy_tap_device(AudioObjectId device) noexcept = 0;

  // Devices. devices() throws PlatformError when the list cannot be read.
  virtual std::vector<DeviceInfo> devices() = 0;
  // The default input device, or none (also when it cannot be read).
  virtual std::optional<AudioObjectId> default_input_device() = 0;
  // The UID of the default input device, or none (also when it cannot be read). A layer that
  // can tell both at once overrides this.
  virtual std::optional<std::string> default_input_uid() {
    const auto device = default_input_device();
    return device ? device_uid(*device) : std::nullopt;
  }
  // Throws PlatformError.
  virtual void set_default_input_device(AudioObjectId device) = 0;
  virtual std::optional<AudioObjectId> device_by_uid(std::string_view uid) = 0;
  // The UID of any device the layer can name (devices() leaves some out, e.g. monitors), or none
  // (also when it cannot be read).
  virtual std::optional<std::string> device_uid(AudioObjectId device) = 0;
  // Whether the device still exists. Throws PlatformError when that cannot be read.
  virtual bool device_alive(AudioObjectId device) = 0;
  // Opens an input unit on the device. Throws PlatformError.
  virtual std::unique_ptr<InputUnit> open_input(AudioObjectId device) = 0;

  // Public devices (of this or an earlier process) and taps, for removing what a run left
  // behind. destroy_public_device: true when a listed device was destroyed; false when it is
  // unknown, is no public tap device, or belongs to another running process.
  virtual bool destroy_public_device(AudioObjectId device) noexcept = 0;
  struct TapEntry {
    AudioObjectId id = kNoObject;
    std::string name;
  };
  // Throws PlatformError when the list cannot be read.
  virtual std::vector<TapEntry> tap_list() = 0;
  // The input devices a process object records from. Throws PlatformError.
  virtual std::vector<AudioObjectId> process_input_devices(AudioObjectId process) = 0;

  // A device's custom property as a property-list value (null, bool, integer, real, text, array,
  // dictionary), read or written whole. Throws PlatformError (an unknown property included).
  virtual nlohmann::json device_property(AudioObjectId device, std::uint32_t selector) = 0;
  virtual void set_device_property(AudioObjectId device, std::uint32_t selector,
                                   const nlohmann::json& value) = 0;
};

}  // namespace zc_capture_macos
