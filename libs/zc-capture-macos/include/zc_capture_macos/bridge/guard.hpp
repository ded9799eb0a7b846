#pragma once
// The default-input guard: a second process of the desktop executable that waits for the desktop
// to end and then, if "Harkwell Mic" is still the default input, switches back to the saved input
// device, or else to the first whole-device microphone that is not the product's own. Guard owns
// the child inside the desktop; run_from_args is the guard mode of the executable, which the
// program's entry runs before anything else. A Guard is owned by one thread.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zc_capture_macos/platform.hpp"

namespace zc_capture_macos::bridge::guard {

inline constexpr const char* kGuardFlag = "--audio-bridge-guard";

class Guard {
 public:
  // Starts `exe` with "--audio-bridge-guard", this process's id and `saved_uid`; standard streams
  // on the null device, in a process group of its own, with this environment. Throws
  // zc_core::Error with the system's reason when it cannot be started.
  static Guard spawn(const std::filesystem::path& exe, const std::string& saved_uid);

  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Kills the child and reaps it; errors (it has ended already) are ignored.
  ~Guard();

  // Lets the child run on unwatched: it acts when this process ends.
  void release() noexcept { pid_ = -1; }

  const std::string& saved_uid() const { return saved_uid_; }
  pid_t pid() const { return pid_; }

 private:
  Guard(std::string saved_uid, pid_t pid) : saved_uid_(std::move(saved_uid)), pid_(pid) {}
  void end() noexcept;

  std::string saved_uid_;
  pid_t pid_ = -1;
};

// Makes `saved` the default input when it names a device, else the first whole-device microphone
// that is neither "com.harkwell.mic" nor a bridge device. Throws zc_core::Error: the listing's or
// the switch's, or "no microphone to restore".
void switch_back(const Platform& platform, const std::string& saved);

// The guard mode for a command line: none unless args[1] is "--audio-bridge-guard"; else the
// exit code: 2 for a missing or malformed pid (not a signed 32-bit decimal number with an optional
// sign, or not above 0) or a missing UID; otherwise, after the pid's process has ended, 0 when
// nothing had to be done or the default input was switched, 1 when switching failed.
std::optional<int> run_guard(const std::vector<std::string>& args, const Platform& platform);

// run_guard on the process's own arguments and the machine's platform.
std::optional<int> run_from_args(int argc, const char* const* argv);

}  // namespace zc_capture_macos::bridge::guard
