#pragma once
// CaptureLayer: everything the engine asks of audio capture — the audio applications and
// microphones a user can record, and starting the capture of one of them. The desktop uses the
// machine's (machine_capture()); tests put an in-process one in EngineOptions. Implementations
// are shared and safe to call from any thread; a RunningCapture belongs to one recording.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/capture.hpp"
#include "zc_capture_macos/mic.hpp"

namespace zc_capture_macos {
struct Platform;
}

namespace zc_engine {

// A capture that runs while its owner keeps it; destroying it stops the capture (its threads end
// on their own shortly after, without being waited for).
class RunningCapture {
 public:
  virtual ~RunningCapture() = default;
  // Whether the recorded application is muted while tapped; none for a microphone.
  virtual std::optional<bool> mute_playback() const = 0;
  // Applies the muting to an application capture; "This source has no playback to mute" for a
  // microphone.
  virtual void set_mute_playback(bool mute) = 0;
};

class CaptureLayer {
 public:
  virtual ~CaptureLayer() = default;

  // The audio applications (zc_capture_macos::list_apps). Throws the listing's error.
  virtual std::vector<zc_capture_macos::AppAudioInfo> list_apps() = 0;
  // The microphones, default first (zc_capture_macos::mic::list_microphones).
  virtual std::vector<zc_capture_macos::MicrophoneInfo> list_microphones() = 0;
  // The microphone with that id, or the default input without one; "The selected microphone is
  // unavailable" when there is none.
  virtual zc_capture_macos::MicrophoneInfo microphone(const std::optional<std::string>& id) = 0;

  // Starts capturing the application at `rate` Hz: mono blocks of at most 100 ms reach `samples`
  // and what happens reaches `events`, both on capture threads. Throws the capture's start error
  // ("app {} is not running", ...).
  virtual std::unique_ptr<RunningCapture> start_app(const std::string& app_id, bool mute_playback,
                                                    std::uint32_t rate,
                                                    zc_capture_macos::capture::SampleSink samples,
                                                    zc_capture_macos::capture::EventSink events) = 0;
  // Starts capturing the microphone (the default input without an id), as start_app.
  virtual std::unique_ptr<RunningCapture> start_microphone(
      const std::optional<std::string>& id, std::uint32_t rate,
      zc_capture_macos::capture::SampleSink samples,
      zc_capture_macos::capture::EventSink events) = 0;
};

// The capture of `platform` (the machine's own: zc_capture_macos::default_platform()).
std::shared_ptr<CaptureLayer> platform_capture(const zc_capture_macos::Platform& platform);
std::shared_ptr<CaptureLayer> machine_capture();

}  // namespace zc_engine
