#pragma once
// Recording a voice sample from a microphone: the progress the user interface polls and the
// engine's one capture slot. VoiceCaptureProgress is a plain value; VoiceCapture and
// VoiceCaptureSlot are shared between the waiting call, the capture threads and the status and
// cancel calls, and safe to use from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "zc_core/json/codec.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/semaphore.hpp"

namespace zc_engine::speakers::enrollment {

// Shortest and longest microphone capture, in whole seconds.
inline constexpr std::uint32_t kCaptureMinSeconds = 3;
inline constexpr std::uint32_t kCaptureMaxSeconds = 20;
// Time a capture may take beyond its length before it gives up.
inline constexpr std::uint32_t kCaptureGraceSeconds = 10;
// A block louder than this (RMS, dB) counts as voiced.
inline constexpr float kVoicedDb = -45.0f;

struct VoiceCaptureProgress {
  std::int64_t elapsed_ms = 0;    // audio kept so far
  std::int64_t voiced_ms = 0;     // of it, in blocks louder than kVoicedDb
  std::optional<float> rms_db;    // level of the last block; none before the first

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceCaptureProgress;
    return std::tuple{field("elapsed_ms", &T::elapsed_ms), field("voiced_ms", &T::voiced_ms),
                      field("rms_db", &T::rms_db)};
  }
  bool operator==(const VoiceCaptureProgress&) const = default;
};

// One running microphone capture.
struct VoiceCapture {
  // Fired by cancel_voice_capture; a cancel before the capture waits is kept and ends the wait.
  zc_runtime::Notify cancel;
  std::mutex progress_mu;
  VoiceCaptureProgress progress;

  VoiceCaptureProgress snapshot() {
    std::lock_guard lock(progress_mu);
    return progress;
  }
};

// The engine's capture slot: the running capture, if any, and the one permit that admits a
// capture.
struct VoiceCaptureSlot {
  std::mutex mu;
  std::shared_ptr<VoiceCapture> running;
  zc_runtime::Semaphore permit{1};
};

}  // namespace zc_engine::speakers::enrollment
