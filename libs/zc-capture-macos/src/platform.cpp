/*
 * Builds the process-wide default Platform from the PulseAudio system, a steady clock and a
 * permission that is granted without asking.
 */
#include "zc_capture_macos/platform.hpp"

#include <unistd.h>

#include "zc_capture_macos/pulse_audio_system.hpp"

namespace zc_capture_macos {

PlatformError::PlatformError(const std::string& text, int code)
    : zc_core::Error(text), code_(code) {}

namespace {

class Granted final : public MicPermission {
 public:
  Status status() override { return Status::Authorized; }
  bool request(std::function<void(bool)> answer) override {
    // The answer runs inside request, on the caller's thread, before it returns.
    answer(true);
    return true;
  }
};

}  // namespace

std::shared_ptr<MicPermission> granted_permission() {
  static const auto permission = std::make_shared<Granted>();
  return permission;
}

const Platform& default_platform() {
  // Built once, on the first call; callers then share one audio system.
  static const Platform platform{std::make_shared<PulseAudioSystem>(), steady_clock(),
                                 grouping::Sources::system(), granted_permission(),
                                 static_cast<std::int32_t>(::getpid()), true};
  return platform;
}

}  // namespace zc_capture_macos
