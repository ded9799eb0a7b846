#pragma once
// Microphones: the input devices a user can choose (each whole device, and each single channel
// of a multi-channel device), and MicCapture, which records one of them on the thread
// "zc-microphone": permission, the input unit, a real-time input callback feeding a 2-second
// ring, resampling to the owner's rate and a sample sink fed in blocks of at most 100 ms.
// Listing functions are safe to call from any thread; a MicCapture is used from one thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_capture_macos/capture.hpp"
#include "zc_capture_macos/platform.hpp"
#include "zc_capture_macos/spsc_ring.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_capture_macos {

struct MicrophoneInfo {
  // The device's UID; for one channel "channel:" + UID length in bytes + ":" + UID + ":" + n.
  std::string id;
  // The device's name; for one channel followed by " · Channel " and n.
  std::string name;
  bool is_default = false;               // only the whole-device entry of the default input
  std::optional<std::uint32_t> channel;  // 1-based, for a single-channel entry

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = MicrophoneInfo;
    return std::tuple{field("id", &T::id), field("name", &T::name),
                      field("is_default", &T::is_default), field("channel", &T::channel)};
  }
  bool operator==(const MicrophoneInfo&) const = default;
};

namespace mic {

// Every choosable input in device order, unsorted, with its device. Throws zc_core::Error
// "Could not list audio devices: {}".
std::vector<std::pair<AudioObjectId, MicrophoneInfo>> input_devices(const Platform& platform);

// The default input first, then by name (byte order). Same error.
std::vector<MicrophoneInfo> list_microphones(const Platform& platform);
std::vector<MicrophoneInfo> list_microphones();

// The entry with that id, or the default input without one; "The selected microphone is
// unavailable" when there is none. The listing's error passes through.
std::pair<AudioObjectId, MicrophoneInfo> resolve(const Platform& platform,
                                                 const std::optional<std::string>& id);
MicrophoneInfo microphone(const Platform& platform, const std::optional<std::string>& id);
MicrophoneInfo microphone(const std::optional<std::string>& id);

// What the input callback works with; owned by the capture thread while the unit runs.
struct InputContext {
  std::unique_ptr<float[]> mono;  // frame capacity
  std::uint32_t frame_capacity = 0;
  std::shared_ptr<SpscRing> ring;  // the callback is its only producer
  std::shared_ptr<std::atomic<bool>> error;
  std::uint64_t channels = 1;  // channels the unit delivers
  std::uint32_t pick = 0;      // 1-based channel to keep, 0 to mix all
};

// The real-time input callback: mixes the slice to mono (or keeps the chosen channel) and pushes
// it into the ring; samples without room are lost. A slice larger than the frame capacity, of
// another channel count, or whose render failed sets the error flag. Takes no lock, allocates
// nothing.
int read_input(const InputSlice& slice, void* client) noexcept;

// The body of the capture thread: records `device` until `stop` is set (a clean end) or
// something fails (the error is thrown). When the audio service goes away it reports
// SourceLost, delivers silence at the owner's rate while it lasts, opens the same microphone
// (by its id) again once the server answers and reports SourceBack.
void capture(const Platform& platform, AudioObjectId device, const MicrophoneInfo& microphone,
             std::uint32_t target_rate, const capture::SampleSink& sink,
             const capture::EventSink& events, const std::atomic<bool>& stop, Parker& parker);

class MicCapture {
 public:
  // Resolves the id (its errors are thrown) and starts the thread. Later failures reach the
  // event sink once as CaptureEvent::Error, never after the capture was dropped; an outage of the
  // audio service is no failure: SourceLost, then SourceBack once the microphone is open again.
  static MicCapture start(const Platform& platform, const std::optional<std::string>& id,
                          std::uint32_t target_rate, capture::SampleSink sink,
                          capture::EventSink events);
  static MicCapture start(const std::optional<std::string>& id, std::uint32_t target_rate,
                          capture::SampleSink sink, capture::EventSink events);

  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;
  // Sets the stop flag and wakes the thread; does not wait for it.
  ~MicCapture();

 private:
  MicCapture() = default;
  void stop() noexcept;

  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace mic
}  // namespace zc_capture_macos
