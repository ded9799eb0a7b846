// The private desktop as a child program sees it: its environment reaches the session's bus and
// X server, and no variable leads back to the machine's own session. The helpers a test program
// starts through the test support (the desktop's servers, sound servers, chromium) end with that
// program however it ends, and none keeps its output open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "gtk_thread.hpp"
#include "scoped_env.hpp"
#include "zc_test/chromium.hpp"
#include "zc_test/process.hpp"
#include "zc_test/temp_dir.hpp"

extern char** environ;

namespace harkwell_desktop {
namespace {

// Runs `script` with sh in `env` and returns what it printed.
std::string run_in(const std::string& script, std::vector<std::string> env) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(DesktopSessionTest, ChildProgramsReachThePrivateBusAndDisplay) {
  auto* ui = testing::GtkThread::get();
  if (ui == nullptr) GTEST_SKIP() << "no X server";
  const auto& session = ui->session();
  testing::ScopedEnv env;
  env.set("WAYLAND_DISPLAY", "wayland-0");  // as on a Wayland desktop: must not leak through
  const std::string out = run_in(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetId >/dev/null && echo bus; "
      "xclip -o -selection primary 2>&1 | grep -q \"Can't open display\" || echo display; "
      "echo \"$HOME|$XDG_RUNTIME_DIR|${WAYLAND_DISPLAY-none}|$GSETTINGS_BACKEND\"",
      session.child_env());
  EXPECT_EQ(out, "bus\ndisplay\n" + session.home().string() + "|" + session.runtime_dir().string() +
                     "|none|memory\n");
  EXPECT_EQ(std::filesystem::status(session.runtime_dir()).permissions(),
            std::filesystem::perms::owner_all);
}

namespace holder {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The children of `pid` (started by any of its threads), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

// All of `pid`'s descendants.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out = children_of(pid);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto more = children_of(out[i]);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::string name_of(pid_t pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name;
}

std::string names_of(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t p : pids)
    out += (out.empty() ? "" : ", ") + name_of(p) + " " + std::to_string(p);
  return out;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Whether the X server of `display` (":<n>") completes a connection set-up: a round trip that a
// killed server cannot make.
bool x_server_answers(const std::string& display) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Little-endian, protocol 11.0, no authorisation.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char status = 0xff;
  pollfd p{fd, POLLIN, 0};
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                        ::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) &&
                        ::poll(&p, 1, 20000) == 1 && ::read(fd, &status, 1) == 1;
  ::close(fd);
  return answered && status == 1;  // 1: Success
}

// Whether the bus at `address` answers a call.
bool bus_answers(const std::string& address) {
  const std::string command = "dbus-send --bus='" + address +
                              "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.GetId 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 && out.find("method return") != std::string::npos;
}

// Waits for our child `pid` to end within `limit` and reaps it; its wait status, or none.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  int status = 0;
  if (ready != 1 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return status;
}

// Reads `fd` until its end or `deadline`; true at its end.
bool read_to_end(int fd, Clock::time_point deadline, std::string& text) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds_until(deadline)) != 1) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Makes this process the reaper of its orphaned descendants while the object lives, so that the
// test can wait for the helpers of a child that died.
struct Subreaper {
  Subreaper() { ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok = false;
};

struct Case {
  std::string name;
  std::string helpers;  // the holder's first argument
  std::string end;      // its second: "kill" (here, as ctest's time-out), "abort", "exit"
  std::vector<std::string> expected;  // processes among the holder's descendants
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kDesktop = {"Xvfb", "dbus-daemon"};

}  // namespace holder

class HelpersEndWithTheirProgram : public ::testing::TestWithParam<holder::Case> {};

INSTANTIATE_TEST_SUITE_P(
    Holders, HelpersEndWithTheirProgram,
    ::testing::Values(
        holder::Case{"DesktopKilled", "desktop", "kill", holder::kDesktop},
        holder::Case{"DesktopAborted", "desktop", "abort", holder::kDesktop},
        holder::Case{"DesktopExitedPastItsOwner", "desktop", "exit", holder::kDesktop},
        holder::Case{"DesktopMadeOnAnEndedThread", "desktop-thread", "kill", holder::kDesktop},
        holder::Case{"PulseAudioKilled", "pulseaudio", "kill", {"pulseaudio"}},
        holder::Case{"PipeWireKilled",
                     "pipewire",
                     "kill",
                     {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"}},
        holder::Case{"ChromiumKilled", "chromium", "kill", {"chromium"}}),
    [](const ::testing::TestParamInfo<holder::Case>& info) { return info.param.name; });

TEST_P(HelpersEndWithTheirProgram, AndLeaveItsOutputToItsEnd) {
  using namespace holder;
  const Case& c = GetParam();
  if (c.helpers == "chromium" && zc_test::chromium_launcher().empty())
    GTEST_SKIP() << "chromium is not installed";
  const Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok) << std::strerror(errno);
  const std::vector<pid_t> before = children_of(::getpid());

  // The holder's standard output and error are one pipe, as ctest gives a test program; it ends
  // once its input ends.
  int out[2];
  int in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pid_t pid = -1;
  try {
    pid = zc_test::process::spawn({ZC_HELPER_HOLDER, c.helpers, c.end}, environ, out[1], out[1],
                                  in[0]);
  } catch (const std::exception& e) {
    for (const int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
    FAIL() << e.what();
  }
  ::close(out[1]);
  ::close(in[0]);

  std::string text;
  std::string display;
  std::string bus;
  std::vector<fs::path> folders;
  const auto ready_by = Clock::now() + 120s;
  for (bool ready = false; !ready;) {
    const auto nl = text.find('\n');
    if (nl == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      if (::poll(&p, 1, milliseconds_until(ready_by)) != 1 ||
          (n = ::read(out[0], buf, sizeof buf)) <= 0) {
        zc_test::process::kill_now(pid);
        ::close(out[0]);
        ::close(in[1]);
        FAIL() << "the holder did not get ready; it wrote:\n" << text;
      }
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = text.substr(0, nl);
    text.erase(0, nl + 1);
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "display") display = value;
    if (word == "bus") bus = value;
    if (word == "folder") folders.emplace_back(value);
    ready = word == "ready";
  }

  const std::vector<pid_t> helpers = descendants_of(pid);
  for (const auto& name : c.expected) {
    EXPECT_TRUE(
        std::any_of(helpers.begin(), helpers.end(), [&](pid_t p) { return name_of(p) == name; }))
        << name << " is not among " << names_of(helpers);
  }
  // The servers serve: made on a thread that has ended, they still do.
  if (!display.empty()) {
    EXPECT_TRUE(x_server_answers(display)) << display;
  }
  if (!bus.empty()) {
    EXPECT_TRUE(bus_answers(bus)) << bus;
  }

  ::close(in[1]);
  if (c.end == "kill") ::kill(pid, SIGKILL);
  const auto status = wait_exit(pid, 30s);
  if (!status) zc_test::process::kill_now(pid);
  ASSERT_TRUE(status) << "the holder did not end";
  const std::string how = WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status))
                                               : "exit " + std::to_string(WEXITSTATUS(*status));
  const std::map<std::string, std::string> expected_end = {
      {"kill", "signal " + std::to_string(SIGKILL)},
      {"abort", "signal " + std::to_string(SIGABRT)},
      {"exit", "exit 0"}};
  EXPECT_EQ(how, expected_end.at(c.end));

  // ctest's view: the output ends with the program, not when its helpers go.
  EXPECT_TRUE(read_to_end(out[0], Clock::now() + 30s, text))
      << "a helper keeps the program's output open: " << names_of(children_of(::getpid()));
  ::close(out[0]);

  // Every helper ends; as the reaper of the holder's orphans this process sees each go.
  std::vector<pid_t> left;
  const auto give_up = Clock::now() + 30s;
  for (;;) {
    left.clear();
    for (const pid_t p : children_of(::getpid())) {
      if (std::find(before.begin(), before.end(), p) == before.end() &&
          ::waitpid(p, nullptr, WNOHANG) != p)
        left.push_back(p);
    }
    if (left.empty() || Clock::now() > give_up) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(left.empty()) << "still running: " << names_of(left);
  for (const pid_t p : left) zc_test::process::kill_now(p);

  std::error_code ec;
  for (const auto& f : folders) fs::remove_all(f, ec);
}

// What a program started through the test support holds: the streams it was given (/dev/null
// where none was), the descriptors kept on purpose, and nothing else of the test, not even a
// copy of the test's output without close-on-exec.
TEST(TestSupportProcess, OnlyItsStreamsAndTheKeptDescriptorsReachAProgram) {
  const int saved_output = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_output, 3);
  const int kept = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 3);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The shell waits for find, which lists the shell's descriptors and where they lead. No
  // pipeline: the shell holds a pipeline's own pipe until it has started every stage, and find
  // may list it before then.
  const pid_t pid = zc_test::process::spawn(
      {"sh", "-c", "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'; exit 0"}, environ, out[1],
      -1, -1, {kept});
  ::close(out[1]);
  std::string listed;
  const bool ended =
      holder::read_to_end(out[0], holder::Clock::now() + std::chrono::seconds(30), listed);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  ::close(kept);
  ::close(saved_output);
  ASSERT_TRUE(ended);
  // By descriptor, "1 pipe:[<inode>]" without the inode.
  std::map<int, std::string> held;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    std::string target = line.substr(space + 1);
    if (target.starts_with("pipe:[")) target = "pipe";
    held[std::stoi(line.substr(0, space))] = target;
  }
  const std::map<int, std::string> expected{
      {0, "/dev/null"}, {1, "pipe"}, {2, "/dev/null"}, {kept, "/dev/zero"}};
  EXPECT_EQ(held, expected) << listed;
}

TEST(TestSupportProcess, AProgramThatCannotStartIsAnErrorNamingIt) {
  zc_test::TempDir dir("zc-spawn");
  const auto plain = dir.path() / "not-a-program";
  std::ofstream(plain) << "text\n";
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"zc-no-such-program", "cannot start zc-no-such-program: No such file or directory"},
      {plain.string(), "cannot start " + plain.string() + ": Permission denied"},
      {(dir.path() / "gone").string(),
       "cannot start " + (dir.path() / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      const pid_t pid = zc_test::process::spawn({c.program}, environ, -1, -1);
      zc_test::process::kill_now(pid);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
}  // namespace
}  // namespace harkwell_desktop
