#pragma once
// The audio bridge's access to the virtual audio device ("Harkwell Mic" and the hidden 18-channel
// "Harkwell Feed") and to the default input, through the audio layer: installation and version,
// the Mic's routing and client list, and the Feed, which taps applications and writes their
// stereo mix into the Feed's channels 1-2 from a real-time callback (feed_io). Queries answer
// their empty value on failure; commands throw zc_core::Error. Functions are safe to call from
// any thread; a Feed is owned by one thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zc_capture_macos/audio_system.hpp"
#include "zc_capture_macos/bridge/status.hpp"

namespace zc_capture_macos::bridge {

inline constexpr std::string_view kMicUid = "com.harkwell.mic";
inline constexpr std::string_view kFeedUid = "com.harkwell.feed";

// The UID of the system's default input device as the layer names it (a monitor too), or none.
std::optional<std::string> default_input_uid(AudioSystem& audio);

namespace driver {

inline constexpr std::uint32_t kFeedChannels = 18;

// Both "com.harkwell.mic" and "com.harkwell.feed" name devices.
bool installed(AudioSystem& audio);
std::optional<AudioObjectId> device(AudioSystem& audio, std::string_view uid);

// "CFBundleVersion" of <bundle>/Contents/Info.plist (XML or binary) when it is a text; else none.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);
// Where scripts/audio-device installs the bundle: $HARKWELL_DRIVER_ROOT, else
// /usr/local/lib/harkwell.
std::filesystem::path install_root();
// bundle_version(install_root() / "HarkwellAudio.driver").
std::optional<std::string> installed_version();

// Writes the Mic's routing ('zcrt'): key ("pid:<n>" or a bundle id) to stereo pair. Throws
// "Harkwell Mic is not installed" or "set bridge routing: <status>".
void set_routing(AudioSystem& audio,
                 const std::vector<std::pair<std::string, std::int32_t>>& entries);

// The Mic's clients ('zccl'); empty on any failure.
std::vector<DriverClient> clients(AudioSystem& audio);
// The clients in a 'zccl' value: every dictionary element with integer "pid" and "pair" (within
// signed 64-bit) gives one, "bundle_id" its text or empty; anything else is skipped.
std::vector<DriverClient> clients_from(const nlohmann::json& value);

// Makes the device with that UID the default input. Throws "input device <uid> is gone" or
// "set default input: <status>".
void set_default_input(AudioSystem& audio, std::string_view uid);
// The same for a device already looked up. Throws "set default input: <status>".
void set_default_input(AudioSystem& audio, AudioObjectId device);

// The Feed's real-time callback; `client` is the peak cell (std::atomic<std::uint32_t> holding
// a non-negative float's bits). Zeroes the first 18-channel output buffer, writes the last input
// buffer's channels 1-2 (a mono input to both) into output channels 1-2 and raises the cell to
// the largest absolute sample written. Takes no lock, allocates nothing, always returns 0.
int feed_io(std::span<const AudioBuffer> input, std::span<const OutputBuffer> output,
            void* client) noexcept;

// A private device that taps process objects (mixed to stereo) and plays them into the Feed.
// Not copyable; dropping it stops the IO and destroys the device, then the tap.
class Feed {
 public:
  // Throws "Harkwell Mic is not installed" (no Feed device), "create bridge tap: {}",
  // "bridge tap uid: {}", "aggregate device: {}", "io proc: {}", "device start: {}"; a failed
  // start leaves nothing behind.
  static std::unique_ptr<Feed> start(std::shared_ptr<AudioSystem> audio,
                                     const std::vector<AudioObjectId>& objs, bool mute);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Retargets the tap. Throws "bridge tap description: {}" or "update bridge tap: {}".
  void update_objs(const std::vector<AudioObjectId>& objs);

  const std::vector<AudioObjectId>& objs() const { return objs_; }
  bool mute() const { return mute_; }
  // The peak since the last call, and resets it to 0.
  float take_peak();

 private:
  Feed() = default;

  std::shared_ptr<AudioSystem> audio_;
  std::vector<AudioObjectId> objs_;
  std::unique_ptr<std::atomic<std::uint32_t>> peak_;
  IoProcId io_proc_ = 0;
  AudioObjectId device_ = kNoObject;
  AudioObjectId tap_ = kNoObject;
  bool mute_ = false;
};

}  // namespace driver
}  // namespace zc_capture_macos::bridge
