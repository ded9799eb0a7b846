#pragma once
// InProcessCapture: a capture layer without a sound server, for engine tests and benchmarks.
// Applications and microphones are added by the test; each plays the audio queued for it (WAV
// files or generated samples) in 100 ms blocks from its own thread, at real time or N times
// faster, to every capture running on it (resampled to the rate the capture asked for), and
// raises capture events when the test asks. Audio played while no capture runs is lost, as a
// real application's would be. Thread-safe: script it from the test thread while it plays.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zc_engine/capture_layer.hpp"

namespace zc_test {

class InProcessCapture final : public zc_engine::CaptureLayer,
                               public std::enable_shared_from_this<InProcessCapture> {
 public:
  // `speed`: blocks per 100 ms of real time (1 plays in real time, 10 ten times faster); 0 plays
  // as fast as the captures take the audio.
  static std::shared_ptr<InProcessCapture> create(double speed = 1.0);
  InProcessCapture(const InProcessCapture&) = delete;
  InProcessCapture& operator=(const InProcessCapture&) = delete;
  ~InProcessCapture() override;

  // Lists an application (its app_id names it as a source).
  void add_app(zc_capture_macos::AppAudioInfo app);
  // Lists a microphone (its id names it as a source); the first one added is the default.
  void add_microphone(zc_capture_macos::MicrophoneInfo microphone);
  // Takes a source off the lists; captures running on it go on until dropped.
  void remove(const std::string& source);

  // Queues mono samples at `rate` Hz after what the source still has to play.
  void play(const std::string& source, std::vector<float> samples, std::uint32_t rate);
  void play_wav(const std::string& source, const std::filesystem::path& wav);
  // Delivers the event to the event sinks of the captures running on the source, from its
  // playing thread.
  void raise(const std::string& source, zc_capture_macos::capture::CaptureEvent event);
  // The next start of a capture on the source fails with `message`.
  void fail_next_start(const std::string& source, std::string message);

  // Waits until the source has played everything queued; false on time-out.
  bool wait_played(const std::string& source, std::chrono::milliseconds timeout);
  // Captures running on the source.
  std::size_t running(const std::string& source) const;
  // Samples (at the sources' own rates) the source has played while a capture ran on it.
  std::uint64_t delivered(const std::string& source) const;

  std::vector<zc_capture_macos::AppAudioInfo> list_apps() override;
  std::vector<zc_capture_macos::MicrophoneInfo> list_microphones() override;
  zc_capture_macos::MicrophoneInfo microphone(const std::optional<std::string>& id) override;
  std::unique_ptr<zc_engine::RunningCapture> start_app(
      const std::string& app_id, bool mute_playback, std::uint32_t rate,
      zc_capture_macos::capture::SampleSink samples,
      zc_capture_macos::capture::EventSink events) override;
  std::unique_ptr<zc_engine::RunningCapture> start_microphone(
      const std::optional<std::string>& id, std::uint32_t rate,
      zc_capture_macos::capture::SampleSink samples,
      zc_capture_macos::capture::EventSink events) override;

  struct Source;
  struct Slot;

 private:
  explicit InProcessCapture(double speed);
  Source& source_locked(const std::string& id);
  std::unique_ptr<zc_engine::RunningCapture> start(const std::string& source, bool is_app,
                                                   bool mute, std::uint32_t rate,
                                                   zc_capture_macos::capture::SampleSink samples,
                                                   zc_capture_macos::capture::EventSink events);
  void play_loop(const std::string& source);

  const double speed_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<zc_capture_macos::AppAudioInfo> apps_;
  std::vector<zc_capture_macos::MicrophoneInfo> microphones_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
  std::vector<std::thread> threads_;
};

}  // namespace zc_test
