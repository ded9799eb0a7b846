/*
 * Installs and removes the audio driver by running a script, through an elevating program when the
 * process is not root. The paths come from bundled_driver and DriverSetup::for_this_program. An
 * install first copies the bundle into a private staging folder, which has to last until the
 * script has ended. Then run_as_admin gets the checked command line from admin_command, runs it
 * and turns a failure into an error. Finally wait_for_pair polls the sound server, and its answer
 * is the result. The coroutines at the end pass this blocking work to off_main.
 */
#include "harkwell_desktop/bridge/driver_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "../path_text.hpp"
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

// Starts `argv` (an absolute program) in `env` with standard output discarded and standard error
// collected, and waits. The child holds none of our other descriptors.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of programs that other threads start meanwhile. A stray
  // copy there would delay the end of file the read loop waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Actions run in the order they were added, so this must follow the dup2: earlier, it would
  // close the pipe before it became descriptor 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The pointers refer to the strings in argv and env, which stay alive through the spawn. Both
  // arrays need the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // Our write end is closed next, on failure as well. As long as it stayed open, the read loop
  // below would not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(rc, std::generic_category());
  }
  Outcome out;
  char buffer[4096];
  // The pipe is drained before waitpid. In the other order, a child writing more errors than the
  // pipe holds would block, and both sides would wait for each other.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Beyond 1 MiB the text is read but dropped, so the child can go on writing. As the size is
      // tested before the append, the total can exceed the limit by at most 4095 bytes.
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

std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The value of `name` in `env`; empty when unset.
std::string lookup_env(const std::vector<std::string>& env, std::string_view name) {
  // The size test makes the index of '=' valid. For "HOME", the entry "HOME=/x" has '=' at index 4
  // and matches, while "HOMEPATH=/x" has 'P' there.
  for (const auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
      return e.substr(name.size() + 1);
  return {};
}

constexpr char kSystemOnly[] = "The driver can only be installed from a system installation";

// Whether root alone can change what `script` is: the script a root-owned executable file that
// group and others cannot write, each folder above it root's and closed to others' writes (or
// sticky, where others cannot rename a root-owned entry away).
bool root_alone_controls(const fs::path& script, const FileLookup& lookup) {
  // The walk below goes up by the text of the path, so the path must be absolute and free of "."
  // and "..". With lstat_facts, a symbolic link in any part fails the type tests, because the link
  // itself is reported.
  if (!script.is_absolute() || script != script.lexically_normal() || !script.has_filename())
    return false;
  const auto file = lookup(script);
  if (!file || !S_ISREG(file->mode) || file->uid != 0 || (file->mode & 022) != 0 ||
      (file->mode & S_IXUSR) == 0)
    return false;
  uid_t below = file->uid;
  for (fs::path dir = script.parent_path();; dir = dir.parent_path()) {
    const auto facts = lookup(dir);
    if (!facts || !S_ISDIR(facts->mode) || facts->uid != 0) return false;
    // 022 covers the write bits of group and others. Mode 0775 gives 020 and is refused, while
    // 1777 passes through its sticky bit when the entry below belongs to root.
    const bool others_write = (facts->mode & 022) != 0;
    if (others_write && !((facts->mode & S_ISVTX) != 0 && below == 0)) return false;
    below = facts->uid;
    // Tested after the checks, so the root folder is checked too. It is its own parent, and
    // without this exit the loop would not end.
    if (dir == dir.root_path()) return true;
  }
}

// The user's sound-server socket, checked to be the user's own.
fs::path user_pulse_socket(const std::vector<std::string>& env, uid_t user,
                           const FileLookup& lookup) {
  fs::path socket;
  // PULSE_SERVER comes first, then an absolute XDG_RUNTIME_DIR, then the usual folder under
  // /run/user. "unix:/run/x/native" and "/run/x/native" mean the same socket; "tcp:host" is
  // refused, and so is a list of servers separated by spaces.
  if (const auto server = lookup_env(env, "PULSE_SERVER"); !server.empty()) {
    const std::string_view text(server);
    const auto path = text.starts_with("unix:") ? text.substr(5) : text;
    if (!path.starts_with('/') || path.find(' ') != std::string_view::npos)
      throw zc_core::Error("The driver can only be added to your own sound server on this "
                           "computer, not to \"" + server + "\"");
    socket = fs::path(std::string(path));
  } else if (const auto runtime = lookup_env(env, "XDG_RUNTIME_DIR");
             !runtime.empty() && fs::path(runtime).is_absolute()) {
    socket = fs::path(runtime) / "pulse" / "native";
  } else {
    socket = fs::path("/run/user") / std::to_string(user) / "pulse" / "native";
  }
  socket = socket.lexically_normal();
  const auto facts = lookup(socket);
  if (!facts || !S_ISSOCK(facts->mode) || facts->uid != user)
    throw zc_core::Error("The driver can only be added to your own sound server: " +
                         detail::path_text(socket) + " is not a sound-server socket of yours");
  return socket;
}

// The user's sound-server cookie, when there is one; checked to be the user's own plain file.
std::optional<fs::path> user_pulse_cookie(const std::vector<std::string>& env, uid_t user,
                                          const FileLookup& lookup) {
  fs::path cookie;
  // A relative PULSE_COOKIE is treated as unset, and the search goes on to XDG_CONFIG_HOME and
  // then to .config under HOME.
  if (const auto c = lookup_env(env, "PULSE_COOKIE"); !c.empty() && fs::path(c).is_absolute()) {
    cookie = c;
  } else {
    fs::path config;
    if (const auto x = lookup_env(env, "XDG_CONFIG_HOME"); !x.empty() && fs::path(x).is_absolute())
      config = x;
    else if (const auto home = lookup_env(env, "HOME"); !home.empty())
      config = fs::path(home) / ".config";
    else
      return std::nullopt;
    cookie = config / "pulse" / "cookie";
  }
  cookie = cookie.lexically_normal();
  const auto facts = lookup(cookie);
  // Unlike the socket, the cookie may be absent, and the command then goes without it. One that
  // exists but is another user's or not a plain file is an error.
  if (!facts) return std::nullopt;
  if (!S_ISREG(facts->mode) || facts->uid != user)
    throw zc_core::Error("The driver can only be added to your own sound server: " +
                         detail::path_text(cookie) + " is not a sound-server cookie of yours");
  return cookie;
}

// Polls until the pair's presence equals `wanted` or the wait ends; the presence at the end.
bool wait_for_pair(bool wanted, const DriverSetup& setup) {
  zc_capture_macos::PulseAudioSystem audio;
  const auto deadline = std::chrono::steady_clock::now() + setup.device_wait;
  for (;;) {
    const bool present = zc_capture_macos::bridge::driver::installed(audio);
    // The presence is looked up before the deadline is tested, so even a wait of zero gives one
    // real answer. After a timeout the result is the opposite of `wanted`.
    if (present == wanted || std::chrono::steady_clock::now() >= deadline) return present;
    std::this_thread::sleep_for(setup.poll);
  }
}

// Owns a temporary folder and deletes it with its contents at the end of the scope. Copying is
// disabled because each copy would delete the same path.
class StagingFolder {
 public:
  StagingFolder() {
    std::string pattern = (fs::temp_directory_path() / "harkwell-driver-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change, and it
    // creates the folder for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
    struct stat st {};
    // A folder others could write into could have its bundle swapped before root copies it.
    if (::stat(path_.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
      // Called by hand because the destructor does not run for an object whose constructor throws.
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
    // Errors are dropped, since this also runs in the destructor, where an exception would end the
    // program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path path_;
};

}  // namespace

// The resource folder is tried before the development path. A candidate counts once its
// Contents/Info.plist exists, so an empty folder with the right name is passed over.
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

// A missing script is not reported here: the path stays empty and admin_command raises the error.
DriverSetup DriverSetup::for_this_program(Shell& shell) {
  DriverSetup setup;
  setup.elevate = ::geteuid() != 0;
  setup.install_root = zc_capture_macos::bridge::driver::install_root();
  std::error_code ec;
  if (auto resources = shell.resource_dir(); resources && fs::exists(*resources / "audio-device", ec))
    setup.script = *resources / "audio-device";
  if (setup.elevate) {
    // pkexec runs what lies at the path when it starts: the real path, checked in full.
    if (!setup.script.empty()) {
      // If the path cannot be resolved it stays as found, and admin_command still checks it before
      // use.
      if (auto real = fs::canonical(setup.script, ec); !ec) setup.script = std::move(real);
    }
    // Returning here keeps the development script below out of elevated runs.
    return setup;
  }
#ifdef HARKWELL_DEV_AUDIO_DEVICE_SCRIPT
  if (setup.script.empty()) setup.script = fs::path(HARKWELL_DEV_AUDIO_DEVICE_SCRIPT);
#endif
  return setup;
}

// Describes a symbolic link itself, not its target. Any failure, not just a missing file, gives
// nothing.
std::optional<FileFacts> lstat_facts(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{st.st_uid, st.st_mode};
}

AdminCommand admin_command(const DriverSetup& setup, const std::vector<std::string>& script_args,
                           const std::vector<std::string>& environment, uid_t user,
                           const FileLookup& lookup) {
  AdminCommand command;
  // Without elevation bash runs the script, the target folders are passed as options and the
  // environment is kept whole. The elevated form below passes no folders, so the script's own
  // defaults apply there.
  if (!setup.elevate) {
    if (setup.script.empty() || !lookup(setup.script))
      throw zc_core::Error("The driver script is missing from this build");
    command.argv = {"/bin/bash", setup.script.string()};
    command.argv.insert(command.argv.end(), script_args.begin(), script_args.end());
    command.argv.insert(command.argv.end(), {"--root", setup.install_root.string()});
    if (setup.pulse_conf_dir)
      command.argv.insert(command.argv.end(), {"--pulse-conf", setup.pulse_conf_dir->string()});
    if (setup.pipewire_conf_dir)
      command.argv.insert(command.argv.end(),
                          {"--pipewire-conf", setup.pipewire_conf_dir->string()});
    command.env = environment;
    return command;
  }
  // The script, the elevator and the user's sound-server files are checked before the command is
  // assembled, so a refusal comes before any password prompt.
  if (!root_alone_controls(setup.script, lookup)) throw zc_core::Error(kSystemOnly);
  if (!fs::path(setup.elevator).is_absolute() || !lookup(setup.elevator))
    throw zc_core::Error("Installing the driver needs pkexec, which is not installed");
  // These go to the script as arguments because it does not inherit the user's environment, from
  // which they are worked out.
  const auto socket = user_pulse_socket(environment, user, lookup);
  const auto cookie = user_pulse_cookie(environment, user, lookup);
  command.argv = {setup.elevator, setup.script.string()};
  command.argv.insert(command.argv.end(), script_args.begin(), script_args.end());
  command.argv.insert(command.argv.end(), {"--pulse-socket", socket.string()});
  if (cookie) command.argv.insert(command.argv.end(), {"--pulse-cookie", cookie->string()});
  // pkexec clears the environment for the script; its own needs no more than this.
  command.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE",
                           "LC_ALL", "LC_MESSAGES"}) {
    if (auto value = lookup_env(environment, name); !value.empty())
      command.env.push_back(std::string(name) + "=" + value);
  }
  return command;
}

void run_as_admin(const std::vector<std::string>& script_args, const DriverSetup& setup) {
  const auto command =
      admin_command(setup, script_args, this_environment(), ::getuid(), &lstat_facts);
  const Outcome out = run(command.argv, command.env);
  if (out.status == 0) return;
  // pkexec exits with 126 when the user dismisses its prompt. Without elevation the same number
  // can come from bash for a command it cannot execute, so there it is handled as an ordinary
  // failure.
  if (setup.elevate && out.status == 126) throw zc_core::Error("cancelled");
  // The script's error output becomes the message shown. A script ended by a signal has status -1
  // and also arrives here.
  throw zc_core::Error(std::string(zc_core::config::text::trim(detail::lossy_text(out.errors))));
}

nlohmann::json install_driver_now(const std::optional<fs::path>& bundle, const DriverSetup& setup) {
  if (!bundle) throw zc_core::Error("The Harkwell Mic driver is missing from this build");
  // Declared before the copy and destroyed on return, so the bundle remains in place while the
  // script reads it and is removed even when a step throws.
  StagingFolder staging;
  const fs::path staged = staging.path() / kBundleName;
  // The target does not exist yet, so cp creates it under that name; into an existing folder it
  // would nest the bundle one level deeper.
  if (run({"/bin/cp", "-R", bundle->string(), staged.string()}, this_environment()).status != 0)
    throw zc_core::Error("Could not copy " + detail::path_text(*bundle));
  run_as_admin({"install", "--bundle", staged.string()}, setup);
  // The script's success is not taken as proof: the value is what the sound server shows after the
  // wait, and can be false.
  return {{"installed", wait_for_pair(true, setup)}};
}

// Here false is the wanted answer, and true means the devices were still present when the wait
// ended.
nlohmann::json uninstall_driver_now(const DriverSetup& setup) {
  run_as_admin({"remove"}, setup);
  return {{"installed", wait_for_pair(false, setup)}};
}

boost::asio::awaitable<nlohmann::json> bridge_install_driver(AppState& state) {
  auto shell = state.shell;
  auto bundle = bundled_driver(*shell);
  // Checked before the work is handed over, so a build without the driver fails at once.
  if (!bundle) throw zc_core::Error("The Harkwell Mic driver is missing from this build");
  auto setup = DriverSetup::for_this_program(*shell);
  auto work = [bundle, setup] { return install_driver_now(bundle, setup); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<nlohmann::json> bridge_uninstall_driver(AppState& state) {
  // The setup is computed before off_main and captured by value, so the work needs neither the
  // shell nor the state. Removal needs no bundle and does not look for one.
  auto setup = DriverSetup::for_this_program(*state.shell);
  auto work = [setup] { return uninstall_driver_now(setup); };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop::bridge
