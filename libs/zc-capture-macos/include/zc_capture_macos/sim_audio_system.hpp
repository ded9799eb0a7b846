#pragma once
// SimAudioSystem: an audio layer in process, for tests and for running the engine without a
// sound server. Tests add processes (with the sound they play) and input devices (with the sound
// they hear), make any step fail with a status code, and run IO cycles of 10 ms: on the calling
// thread (run_cycles, deliver), or from a clock thread at a chosen speed (speed 10 plays 10 s of
// sound per second). Safe to call from any thread; callbacks run on the cycling thread, never
// after stop_device or InputUnit::stop has returned.
//
// Public tap devices are listed as two-channel input devices that hear their tap. The virtual
// audio device ("Harkwell Mic" and "Harkwell Feed") is the driver bundle itself, hosted by the
// simulated audio server halsim on a manual clock that each cycle moves on by 10 ms: a device
// whose main sub-device is the Feed plays into it, and the Mic's clients hear their pairs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos {

class SimAudioSystem final : public AudioSystem {
 public:
  // The steps that can be made to fail.
  enum class Step {
    ProcessList,
    CreateTap,
    TapFormat,
    TapUid,
    TapDevice,
    IoProc,
    DeviceStart,
    ReadTapDescription,
    WriteTapDescription,
    TapList,
    Property,
    DeviceList,
    DeviceAlive,
    OpenInput,
    InputFormat,
    InputStart,
  };

  static constexpr std::uint32_t kTapRate = 48000;

  // `speed` > 0 starts a clock thread running one cycle every 10 ms / speed of real time.
  explicit SimAudioSystem(double speed = 0);
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // Processes.
  AudioObjectId add_process(std::int32_t pid, std::string name = {}, bool output = false,
                            bool input = false);
  void set_running(AudioObjectId process, bool output, bool input);
  void remove_process(AudioObjectId process);
  // Mono samples at 48 kHz that the process plays after what it still has to play.
  void play(AudioObjectId process, std::span<const float> samples);

  // Input devices: whole devices with `channels` input channels (0: an output device).
  AudioObjectId add_device(std::string uid, std::string name, std::uint32_t channels,
                           std::uint32_t rate = 48000);
  void remove_device(AudioObjectId device);
  void set_default_input(std::optional<AudioObjectId> device);
  // The format its input units report (0 channels or 0 Hz: nothing usable).
  void set_device_format(AudioObjectId device, StreamFormat format);
  // Interleaved samples the device hears after what it still has to deliver.
  void feed(AudioObjectId device, std::span<const float> interleaved);
  // Every later cycle of the device's input units fails to render with `status`.
  void fail_render(AudioObjectId device, int status);

  // The input devices a process records from (process_input_devices).
  void set_reading(AudioObjectId process, std::vector<AudioObjectId> devices);

  // Loads the driver bundle as the virtual device; its Mic and Feed appear as devices. Throws
  // zc_core::Error when it cannot be hosted (another is hosted in this process). Removing it
  // takes both devices away.
  void install_virtual_device(const std::filesystem::path& bundle);
  void remove_virtual_device();
  // Registers a process as a client of the Mic; returns its client id.
  std::uint32_t add_mic_client(std::int32_t pid, std::optional<std::string> bundle_id);
  void remove_mic_client(std::uint32_t client);
  // The stereo frames the client heard so far, interleaved; cleared by the call.
  std::vector<float> take_heard(std::uint32_t client);

  // Every call of the step fails with "simulated failure (<code>)" until cleared.
  void fail(Step step, int code = 1);
  void clear(Step step);
  // The service goes away for a moment, with "simulated failure (<code>)" as the reason: taps
  // made before hear silence from now on, input units made before get no more input. Whether
  // the steps fail meanwhile is up to the test (fail()).
  void lose_service(int code = 11);
  // The format of taps created from now on (48 kHz float, 1 or 2 channels by default).
  void set_tap_format(std::optional<StreamFormat> format);

  // Runs `n` cycles now on this thread.
  void run_cycles(std::size_t n = 1);
  // Hands crafted buffers to the IO callback of every running device on the tap, now.
  void deliver(AudioObjectId tap, std::span<const AudioBuffer> buffers);

  struct TapInfo {
    AudioObjectId id = kNoObject;
    TapDescription description;
    bool running = false;
    std::uint64_t description_writes = 0;
  };
  std::vector<TapInfo> taps() const;
  // Taps, tap devices, IO procs, running devices and open input units that exist.
  std::size_t live_objects() const;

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
  struct State;
  class Unit;
  std::shared_ptr<State> state_;
};

}  // namespace zc_capture_macos
