#include "zc_test/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "zc_test/process.hpp"

extern char** environ;

namespace zc_test {

namespace {

namespace fs = std::filesystem;

// The first line a server writes on `fd` (its display number or bus address), within 20 s.
std::string read_line(int fd, const std::string& what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error(what + " did not start");
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error(what + " did not start");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A pipe whose read end stays in this process: only the write end reaches the server, passed on
// by name (both ends are close-on-exec, so no other program started meanwhile inherits them).
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

std::vector<char*> env_pointers(std::vector<std::string>& env) {
  return process::pointers(env);
}

}  // namespace

DesktopSession::DesktopSession() {
  std::string pattern = (fs::temp_directory_path() / "zc-session-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  home_ = root_ / "home";
  runtime_dir_ = root_ / "run";
  for (const auto& d : {home_ / ".config", home_ / ".local/share", home_ / ".local/state",
                        home_ / ".cache", runtime_dir_})
    fs::create_directories(d);
  fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
  try {
    start_x();
    start_bus();
  } catch (...) {
    process::stop(bus_pid_);
    process::stop(x_pid_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
}

DesktopSession::~DesktopSession() {
  process::stop(bus_pid_);
  process::stop(x_pid_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void DesktopSession::start_x() {
  Pipe pipe;
  std::vector<std::string> env = child_env();
  auto envp = env_pointers(env);
  // Its output goes to /dev/null: a server holding the test's own output would keep ctest
  // waiting for the end of that output after the test program is gone.
  x_pid_ = process::spawn({"Xvfb", "-displayfd", std::to_string(pipe.write), "-nolisten", "tcp",
                           "-screen", "0", "1280x800x24"},
                          envp.data(), -1, -1, -1, {pipe.write});
  pipe.close_write();
  display_ = ":" + read_line(pipe.read, "Xvfb");
}

void DesktopSession::start_bus() {
  // A bus of our own rules: no service directories, so nothing is started on demand behind the
  // test's back.
  const fs::path config = root_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << runtime_dir_.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  Pipe pipe;
  std::vector<std::string> env = child_env();
  auto envp = env_pointers(env);
  bus_pid_ = process::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                             "--nopidfile", "--print-address=" + std::to_string(pipe.write)},
                            envp.data(), -1, -1, -1, {pipe.write});
  pipe.close_write();
  bus_address_ = read_line(pipe.read, "dbus-daemon");
}

std::vector<std::string> DesktopSession::env() const {
  std::vector<std::string> out = {
      "GSETTINGS_BACKEND=memory",
      "GDK_BACKEND=x11",
      // GTK would otherwise look for the accessibility bus on the private bus.
      "NO_AT_BRIDGE=1",
      // Web processes may outlive the session's folders at the end of a test program.
      "MESA_SHADER_CACHE_DISABLE=true",
      "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_STATE_HOME=" + (home_ / ".local/state").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
  };
  if (!display_.empty()) out.push_back("DISPLAY=" + display_);
  if (!bus_address_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return out;
}

std::vector<std::string> DesktopSession::child_env() const {
  const auto own = env();
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    const auto name = v.substr(0, v.find('='));
    bool replaced =
        name == "WAYLAND_DISPLAY" || name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS";
    for (const auto& o : own) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) out.emplace_back(v);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

void DesktopSession::apply() const {
  ::unsetenv("WAYLAND_DISPLAY");
  for (const auto& v : env()) {
    const auto eq = v.find('=');
    ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace zc_test
