#pragma once
// Platform: everything capture reads from the machine, in one value that tests replace: the audio
// layer, the clock of the supervisors' timing rules, where process information and installed
// applications are read, the microphone permission and the program's own process id. Plain
// value of shared, thread-safe parts.
#include <cstdint>
#include <functional>
#include <memory>

#include "zc_capture_macos/audio_system.hpp"
#include "zc_capture_macos/clock.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_macos {

// Microphone permission as the capture thread asks for it.
class MicPermission {
 public:
  enum class Status { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
  virtual ~MicPermission() = default;
  // Throws when the status cannot be read.
  virtual Status status() = 0;
  // Asks the user; `answer` is called later, on any thread, with the answer, or destroyed
  // without a call when no answer comes. Returns false when the request cannot be made.
  virtual bool request(std::function<void(bool granted)> answer) = 0;
};

// Linux needs no permission to record: always authorised.
std::shared_ptr<MicPermission> granted_permission();

struct Platform {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const grouping::Sources> sources;
  std::shared_ptr<MicPermission> permission;
  std::int32_t self_pid = 0;
  // Whether the processes that the program started count as its own, as the program's web view's
  // do (they play its page's audio): never offered for recording unless one is an application
  // of its own (a browser it opened, say).
  bool own_children = false;
};

// The machine's own: one sound-server connection for the process (made on first use), the steady
// clock, /proc and the XDG application folders, granted permission, getpid(), its children its
// own.
const Platform& default_platform();

}  // namespace zc_capture_macos
