#pragma once
// The audio layer on the PulseAudio sound server (or a server speaking its protocol), through
// connections made on first need: the server named by PULSE_SERVER, else the user's; a server is
// never started, and after a failure the next attempt waits at least a second. Streams and
// modules go through one connection; lists and lookups through a second one, whose answers do not
// wait behind the audio of the first. Status texts read "<server's text> (<code>)". Safe to call
// from any thread. A loss of the server counts once the connection that carries the streams sees
// it; taps made before go on delivering silence, input units nothing.
//
// Process objects are the server's clients grouped by process id, with ids of their own that stay
// the same for a process; a process runs output or input while one of its streams is uncorked.
// Devices are the server's sources (index + 1) and sinks (index + 1 with the top bit set);
// monitor sources are no devices. Taps follow every sink input of their processes and deliver
// 48 kHz float audio in 10 ms cycles of our own clock; input units record a source that may not
// move.
//
// A public tap device is a null sink "<uid>.sink" that the tap plays into, with the remapped
// source "<uid>" of its monitor named as the description says; both modules carry the properties
// "harkwell.bridge" (the UID) and "harkwell.owner_pid", by which a later run removes them. A device
// with a main sub-device plays its duplex IO proc's output into that sink. The custom properties
// of "com.harkwell.mic": 'zcrt' is kept here; 'zccl' lists the Mic's recording streams (every
// client hears pair 0: one source gives all of them the same audio).
#include <memory>

#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos {

class PulseAudioSystem final : public AudioSystem {
 public:
  PulseAudioSystem();
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  std::vector<ProcessObjectInfo> process_objects() override;
  std::uint64_t service_losses() override;
  std::string last_service_loss() override;

  AudioObjectId create_tap(const TapDescription& description) override;
  StreamFormat tap_format(AudioObjectId tap) override;
  std::string tap_uid(AudioObjectId tap) override;
  TapDescription tap_description(AudioObjectId tap) override;
  void set_tap_description(AudioObjectId tap, const TapDescription& description) override;
  void destroy_tap(AudioObjectId tap) noexcept override;

  AudioObjectId create_tap_device(const TapDeviceDescription& description) override;
  IoProcId create_io_proc(AudioObjectId device, IoProc proc, void* client) override;
  IoProcId create_duplex_io_proc(AudioObjectId device, DuplexIoProc proc, void* client) override;
  void start_device(AudioObjectId device, IoProcId proc) override;
  void stop_device(AudioObjectId device, IoProcId proc) noexcept override;
  void destroy_tap_device(AudioObjectId device) noexcept override;

  std::vector<DeviceInfo> devices() override;
  std::optional<AudioObjectId> default_input_device() override;
  std::optional<std::string> default_input_uid() override;
  void set_default_input_device(AudioObjectId device) override;
  std::optional<AudioObjectId> device_by_uid(std::string_view uid) override;
  std::optional<std::string> device_uid(AudioObjectId device) override;
  bool device_alive(AudioObjectId device) override;
  std::unique_ptr<InputUnit> open_input(AudioObjectId device) override;

  bool destroy_public_device(AudioObjectId device) noexcept override;
  std::vector<TapEntry> tap_list() override;
  std::vector<AudioObjectId> process_input_devices(AudioObjectId process) override;
  nlohmann::json device_property(AudioObjectId device, std::uint32_t selector) override;
  void set_device_property(AudioObjectId device, std::uint32_t selector,
                           const nlohmann::json& value) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc_capture_macos
