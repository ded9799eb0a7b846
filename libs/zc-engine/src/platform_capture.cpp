// The capture layer over zc_capture_macos: its listings and its application and microphone
// captures on one platform.
#include "zc_capture_macos/platform.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/capture_layer.hpp"

namespace zc_engine {
namespace {

// Puts application and microphone capture behind the engine's CaptureLayer and RunningCapture
// interfaces. PlatformCapture passes listings and starts to zc_capture_macos together with the
// platform it holds, and wraps each started capture in AppRunning or MicRunning. The wrapper owns
// the capture, so the caller holds a capture by holding the returned pointer. The two kinds differ
// in playback muting, which only an application capture supports.
class AppRunning final : public RunningCapture {
 public:
  explicit AppRunning(zc_capture_macos::capture::AppCapture capture)
      : capture_(std::move(capture)) {}
  std::optional<bool> mute_playback() const override { return capture_.mute_playback(); }
  void set_mute_playback(bool mute) override { capture_.set_mute_playback(mute); }

 private:
  zc_capture_macos::capture::AppCapture capture_;
};

class MicRunning final : public RunningCapture {
 public:
  explicit MicRunning(zc_capture_macos::mic::MicCapture capture) : capture_(std::move(capture)) {}
  // An empty value means that muting does not apply to this source, as distinct from false, which
  // an application capture can return for playback that is not muted.
  std::optional<bool> mute_playback() const override { return std::nullopt; }
  // Throws for false as well as true, so callers should look at mute_playback() first and skip
  // sources that return no value.
  void set_mute_playback(bool) override {
    throw zc_core::Error("This source has no playback to mute");
  }

 private:
  zc_capture_macos::mic::MicCapture capture_;
};

class PlatformCapture final : public CaptureLayer {
 public:
  explicit PlatformCapture(zc_capture_macos::Platform platform) : platform_(std::move(platform)) {}

  std::vector<zc_capture_macos::AppAudioInfo> list_apps() override {
    return zc_capture_macos::list_apps(platform_);
  }
  std::vector<zc_capture_macos::MicrophoneInfo> list_microphones() override {
    return zc_capture_macos::mic::list_microphones(platform_);
  }
  zc_capture_macos::MicrophoneInfo microphone(const std::optional<std::string>& id) override {
    return zc_capture_macos::mic::microphone(platform_, id);
  }
  std::unique_ptr<RunningCapture> start_app(const std::string& app_id, bool mute_playback,
                                            std::uint32_t rate,
                                            zc_capture_macos::capture::SampleSink samples,
                                            zc_capture_macos::capture::EventSink events) override {
    // The capture is started before the wrapper is built: if start throws, the exception reaches
    // the caller and no RunningCapture exists. Both sinks are moved into the capture, which is
    // their only holder on this path.
    return std::make_unique<AppRunning>(zc_capture_macos::capture::AppCapture::start(
        platform_, app_id, mute_playback, rate, std::move(samples), std::move(events)));
  }
  std::unique_ptr<RunningCapture> start_microphone(
      const std::optional<std::string>& id, std::uint32_t rate,
      zc_capture_macos::capture::SampleSink samples,
      zc_capture_macos::capture::EventSink events) override {
    return std::make_unique<MicRunning>(zc_capture_macos::mic::MicCapture::start(
        platform_, id, rate, std::move(samples), std::move(events)));
  }

 private:
  zc_capture_macos::Platform platform_;
};

}  // namespace

// Copies the platform into the layer, so the reference is needed only during this call.
std::shared_ptr<CaptureLayer> platform_capture(const zc_capture_macos::Platform& platform) {
  return std::make_shared<PlatformCapture>(platform);
}

std::shared_ptr<CaptureLayer> machine_capture() {
  return platform_capture(zc_capture_macos::default_platform());
}

}  // namespace zc_engine
