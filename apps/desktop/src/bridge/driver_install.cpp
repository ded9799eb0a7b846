#include "harkwell_desktop/bridge/driver_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "../path_text.hpp"
#include "harkwell_desktop/mcp/clients.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace harkwell_desktop::bridge {

namespace fs = std::filesystem;

namespace {

constexpr char kBundleName[] = "HarkwellAudio.driver";

struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string errors;
};

// Starts `argv` with standard output discarded and standard error collected, and waits.
Outcome run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(rc, std::generic_category());
  }
  Outcome out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (out.errors.size() < (1u << 20)) out.errors.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

std::string user_pulse_server() {
  if (const char* s = std::getenv("PULSE_SERVER"); s && *s) return s;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
    return "unix:" + std::string(r) + "/pulse/native";
  return "unix:/run/user/" + std::to_string(::getuid()) + "/pulse/native";
}

std::string user_pulse_cookie() {
  if (const char* c = std::getenv("PULSE_COOKIE"); c && *c) return c;
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute())
    config = x;
  else if (auto home = mcp::home_dir())
    config = *home / ".config";
  return (config / "pulse" / "cookie").string();
}

std::vector<std::string> script_argv(const DriverSetup& setup, const std::string& action) {
  std::vector<std::string> argv{"/bin/bash", setup.script.string(), action};
  argv.insert(argv.end(), {"--root", setup.install_root.string()});
  if (setup.pulse_conf_dir)
    argv.insert(argv.end(), {"--pulse-conf", setup.pulse_conf_dir->string()});
  if (setup.pipewire_conf_dir)
    argv.insert(argv.end(), {"--pipewire-conf", setup.pipewire_conf_dir->string()});
  return argv;
}

// Polls until the pair's presence equals `wanted` or the wait ends; the presence at the end.
bool wait_for_pair(bool wanted, const DriverSetup& setup) {
  zc_capture_macos::PulseAudioSystem audio;
  const auto deadline = std::chrono::steady_clock::now() + setup.device_wait;
  for (;;) {
    const bool present = zc_capture_macos::bridge::driver::installed(audio);
    if (present == wanted || std::chrono::steady_clock::now() >= deadline) return present;
    std::this_thread::sleep_for(setup.poll);
  }
}

class StagingFolder {
 public:
  StagingFolder() {
    std::string pattern = (fs::temp_directory_path() / "harkwell-driver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
    struct stat st {};
    // A folder others could write into could have its bundle swapped before root copies it.
    if (::stat(path_.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
      remove();
      throw zc_core::Error("The staging folder for the driver is not private");
    }
  }
  ~StagingFolder() { remove(); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path path_;
};

}  // namespace

std::optional<fs::path> bundled_driver(Shell& shell) {
  std::vector<fs::path> candidates;
  if (auto resources = shell.resource_dir()) candidates.push_back(*resources / kBundleName);
#ifdef HARKWELL_DEV_DRIVER_BUNDLE
  candidates.emplace_back(HARKWELL_DEV_DRIVER_BUNDLE);
#endif
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c / "Contents" / "Info.plist", ec)) return c;
  }
  return std::nullopt;
}

DriverSetup DriverSetup::for_this_program(Shell& shell) {
  DriverSetup setup;
  std::optional<fs::path> script;
  if (auto resources = shell.resource_dir(); resources && fs::exists(*resources / "audio-device"))
    script = *resources / "audio-device";
#ifdef HARKWELL_DEV_AUDIO_DEVICE_SCRIPT
  if (!script) script = fs::path(HARKWELL_DEV_AUDIO_DEVICE_SCRIPT);
#endif
  setup.script = script.value_or(fs::path("audio-device"));
  setup.install_root = zc_capture_macos::bridge::driver::install_root();
  setup.elevate = ::geteuid() != 0;
  return setup;
}

void run_as_admin(const std::vector<std::string>& argv, const DriverSetup& setup) {
  std::vector<std::string> command;
  if (setup.elevate) {
    command = {setup.elevator, "env", "PULSE_SERVER=" + user_pulse_server(),
               "PULSE_COOKIE=" + user_pulse_cookie()};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  const Outcome out = run(command);
  if (out.status == 0) return;
  if (setup.elevate && out.status == 126) throw zc_core::Error("cancelled");
  throw zc_core::Error(std::string(zc_core::config::text::trim(detail::lossy_text(out.errors))));
}

nlohmann::json install_driver_now(const std::optional<fs::path>& bundle, const DriverSetup& setup) {
  if (!bundle) throw zc_core::Error("The Harkwell Mic driver is missing from this build");
  StagingFolder staging;
  const fs::path staged = staging.path() / kBundleName;
  if (run({"/bin/cp", "-R", bundle->string(), staged.string()}).status != 0)
    throw zc_core::Error("Could not copy " + detail::path_text(*bundle));
  auto argv = script_argv(setup, "install");
  argv.insert(argv.end(), {"--bundle", staged.string()});
  run_as_admin(argv, setup);
  return {{"installed", wait_for_pair(true, setup)}};
}

nlohmann::json uninstall_driver_now(const DriverSetup& setup) {
  run_as_admin(script_argv(setup, "remove"), setup);
  return {{"installed", wait_for_pair(false, setup)}};
}

boost::asio::awaitable<nlohmann::json> bridge_install_driver(AppState& state) {
  auto shell = state.shell;
  auto bundle = bundled_driver(*shell);
  if (!bundle) throw zc_core::Error("The Harkwell Mic driver is missing from this build");
  auto setup = DriverSetup::for_this_program(*shell);
  auto work = [bundle, setup] { return install_driver_now(bundle, setup); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<nlohmann::json> bridge_uninstall_driver(AppState& state) {
  auto setup = DriverSetup::for_this_program(*state.shell);
  auto work = [setup] { return uninstall_driver_now(setup); };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop::bridge
