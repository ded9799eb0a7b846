#include "zc_capture_macos/bridge/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_capture_macos/mic.hpp"
#include "zc_runtime/log.hpp"

extern char** environ;

namespace zc_capture_macos::bridge::guard {

namespace {

// A signed 32-bit decimal number with an optional sign and nothing else.
std::optional<std::int32_t> parse_pid(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Returns once the process has ended: a pidfd that polls readable, or (without pidfd) a signal-0
// test once a second. A pid that cannot be watched because it is gone returns at once.
void wait_for_exit(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return;
    while (::kill(pid, 0) == 0 || errno != ESRCH)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  ::close(static_cast<int>(fd));
}

}  // namespace

void switch_back(const Platform& platform, const std::string& saved) {
  AudioSystem& audio = *platform.audio;
  if (const auto device = driver::device(audio, saved)) {
    driver::set_default_input(audio, *device);
    return;
  }
  for (const MicrophoneInfo& m : mic::list_microphones(platform)) {
    if (m.channel || m.id == kMicUid || m.id.starts_with(kDevicePrefix)) continue;
    driver::set_default_input(audio, m.id);
    return;
  }
  throw zc_core::Error("no microphone to restore");
}

Guard Guard::spawn(const std::filesystem::path& exe, const std::string& saved_uid) {
  const std::string self = std::to_string(::getpid());
  const std::string path = exe.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(kGuardFlag),
                          const_cast<char*>(self.c_str()), const_cast<char*>(saved_uid.c_str()),
                          nullptr};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The guard outlives us: it must hold none of our listeners, nor a library's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw zc_core::Error(std::strerror(rc));
  zc_runtime::logger("zc_capture_macos")->info("audio bridge crash guard started pid={}", pid);
  return Guard(saved_uid, pid);
}

Guard::Guard(Guard&& other) noexcept
    : saved_uid_(std::move(other.saved_uid_)), pid_(std::exchange(other.pid_, -1)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    end();
    saved_uid_ = std::move(other.saved_uid_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Guard::~Guard() {
  end();
}

void Guard::end() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> run_guard(const std::vector<std::string>& args, const Platform& platform) {
  if (args.size() < 2 || args[1] != kGuardFlag) return std::nullopt;
  if (args.size() < 3) return 2;
  const auto pid = parse_pid(args[2]);
  // kill(-1, 0) and pidfd_open(0) would never report the process gone: such a pid is malformed.
  if (!pid || *pid <= 0 || args.size() < 4) return 2;
  // Connected to the sound server before the wait, so that the switch follows the exit closely.
  default_input_uid(*platform.audio);
  wait_for_exit(*pid);
  if (default_input_uid(*platform.audio) != kMicUid) return 0;
  try {
    switch_back(platform, args[3]);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

std::optional<int> run_from_args(int argc, const char* const* argv) {
  if (argc < 2 || std::strcmp(argv[1], kGuardFlag) != 0) return std::nullopt;
  const std::vector<std::string> args(argv, argv + argc);
  // Only parse before touching the sound server: a malformed line exits at once.
  if (args.size() < 4 || !parse_pid(args[2]) || *parse_pid(args[2]) <= 0) return 2;
  return run_guard(args, default_platform());
}

}  // namespace zc_capture_macos::bridge::guard
