#pragma once
// AppCapture records the sound of one application, named by its app id, for as long as its owner
// keeps it. An application is a changing set of processes: the supervisor thread "zc-app-" + app
// id keeps a process tap on its current process objects, replaces the tap without a gap when that
// set changes or the tap stops delivering, applies the mute-playback choice to the running taps,
// resamples to the rate the owner asked for and reports what happens as CaptureEvents. When the
// sound server goes away the capture goes on: the source is reported lost once, the lost tap's
// silence keeps the recording's time running, and once the server answers again the application
// is tapped anew and reported back.
// The owner uses an AppCapture from one thread; the sinks are called from capture threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zc_capture_macos/platform.hpp"
#include "zc_capture_macos/tap.hpp"

namespace zc_capture_macos::capture {

// What a running capture (application or microphone) reports.
struct CaptureEvent {
  struct Started {
    std::vector<std::uint32_t> process_objs;  // ascending: the objects now tapped
    bool operator==(const Started&) const = default;
  };
  struct Retapped {
    std::string reason;  // "tap_stalled" or "process_set_changed"
    bool operator==(const Retapped&) const = default;
  };
  // The application plays but not one sound has arrived more than 3 s after the start.
  struct PermissionSuspected {
    bool operator==(const PermissionSuspected&) const = default;
  };
  // The application has been missing from the list for more than 30 s.
  struct AppGone {
    bool operator==(const AppGone&) const = default;
  };
  // A capture step failed; an application capture goes on.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // The audio service (sound server) can no longer be reached, or cut the source off; the
  // message says what failed. Sent once per outage; the capture tries again by itself, at most
  // once a second, and delivers silence meanwhile where it can.
  struct SourceLost {
    std::string message;
    bool operator==(const SourceLost&) const = default;
  };
  // After SourceLost: the source is captured again (an application capture sends it in place of
  // Started or Retapped for the tap that brings the source back).
  struct SourceBack {
    bool operator==(const SourceBack&) const = default;
  };
  std::variant<Started, Retapped, PermissionSuspected, AppGone, Error, SourceLost, SourceBack>
      value;
  bool operator==(const CaptureEvent&) const = default;
};

// Mono samples at the owner's rate. Shared and thread-safe; called from capture threads only.
using SampleSink = std::function<void(std::span<const float> samples)>;
using EventSink = std::function<void(const CaptureEvent& event)>;

// State shared by the supervisor and the consumer callbacks of its taps.
struct Shared {
  explicit Shared(Instant start, bool mute_playback) : last_audio(start), mute(mute_playback) {}
  std::mutex mu;
  Instant last_audio;  // guarded by mu: when a current tap last delivered a block
  std::atomic<std::uint64_t> generation{0};  // of the newest tap that has delivered
  std::atomic<bool> mute;
  std::atomic<bool> mute_changed{false};
  std::atomic<bool> heard{false};  // a delivered block held a sample of magnitude >= 1e-7
  Parker parker;                   // wakes the supervisor
};

// One tap as the supervisor holds it.
struct TapSlot {
  std::vector<std::uint32_t> process_objs;
  std::unique_ptr<tap::ProcessTap> tap;
  std::uint64_t generation = 0;
  std::uint64_t service_losses = 0;  // of the audio layer when the tap was made
};

// Starts a tap named after the app id (characters other than ".", ASCII letters and digits
// become "-") on the process objects, with the current mute choice. Its consumer passes blocks of
// this generation (and not of an older one) to the sink, resampled to `target_rate`.
TapSlot make_tap(const Platform& platform, const std::string& app_id,
                 const std::vector<std::uint32_t>& process_objs, std::uint64_t generation,
                 std::uint32_t target_rate, const std::shared_ptr<Shared>& shared,
                 const SampleSink& sink);

// The supervisor's loop, run on its thread until `stop` is set.
void supervise(const Platform& platform, const std::string& app_id, std::uint32_t target_rate,
               const std::shared_ptr<Shared>& shared, const SampleSink& sink,
               const EventSink& events, const std::shared_ptr<std::atomic<bool>>& stop);

class AppCapture {
 public:
  // Fails with the listing's error, or "app {} is not running" when the app id is not listed,
  // or when the thread cannot start.
  static AppCapture start(const Platform& platform, const std::string& app_id, bool mute_playback,
                          std::uint32_t target_rate, SampleSink sink, EventSink events);
  static AppCapture start(const std::string& app_id, bool mute_playback, std::uint32_t target_rate,
                          SampleSink sink, EventSink events);

  AppCapture(AppCapture&&) noexcept = default;
  AppCapture& operator=(AppCapture&&) noexcept;
  AppCapture(const AppCapture&) = delete;
  AppCapture& operator=(const AppCapture&) = delete;
  // Stops the capture without waiting: the supervisor tears its taps down on its own right after.
  ~AppCapture();

  bool mute_playback() const;
  // Applied to every running tap within one supervisor turn, without a new tap.
  void set_mute_playback(bool mute);

 private:
  AppCapture() = default;
  void stop() noexcept;

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Shared> shared_;
  std::thread supervisor_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace zc_capture_macos::capture
