// A stand-in for a test program that starts helpers through the test support and then ends
// without stopping them, for the tests that check the helpers end with it:
//
//   zc_helper_holder <helpers> <end>
//
// <helpers>: "desktop" (a DesktopSession), "desktop-thread" (a DesktopSession made on a thread
// that has ended before "ready"), "pulseaudio" or "pipewire" (a private sound server),
// "chromium" (a ChromiumSession with the tests' extension).
// <end>: "kill" (waits to be killed, as ctest's time-out kills), "abort" (as a failed check or a
// sanitizer ends a program), "exit" (exit() past the helpers' owners, whose destructors never
// run).
//
// Prints "display <:n>" and "bus <address>" for a desktop, "folder <path>" for each folder it
// leaves behind, then "ready"; once its standard input ends (the test has looked at the helpers),
// it ends as asked.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "zc_test/chromium.hpp"
#include "zc_test/desktop_session.hpp"
#include "zc_test/sound_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void announce(const zc_test::DesktopSession& session) {
  say("display " + session.display());
  say("bus " + session.bus_address());
  say("folder " + session.home().parent_path().string());
}

// Waits until the thread `tid` of this process is gone from /proc. The kernel removes it only
// after it has sent PR_SET_PDEATHSIG to the thread's children, so from then on a helper tied to
// that thread would already have its SIGKILL; joining the thread returns earlier than that.
bool wait_thread_gone(pid_t tid) {
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(task)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zc_helper_holder <helpers> <end>\n");
    return 2;
  }
  const std::string helpers = argv[1];
  const std::string end = argv[2];
  if (end != "kill" && end != "abort" && end != "exit") {
    std::fprintf(stderr, "unknown end %s\n", end.c_str());
    return 2;
  }

  // A copy of the output above 2 without close-on-exec, as a test that saves its standard error
  // keeps one: no helper may inherit it.
  const int saved_output = ::dup(STDERR_FILENO);
  if (saved_output < 0) return 3;

  // Owned here and never destroyed: the program ends past them.
  std::unique_ptr<zc_test::DesktopSession> session;
  std::unique_ptr<zc_test::SoundServer> sound;
  std::unique_ptr<zc_test::ChromiumSession> browser;
  if (helpers == "desktop") {
    session = std::make_unique<zc_test::DesktopSession>();
    announce(*session);
  } else if (helpers == "desktop-thread") {
    pid_t tid = -1;
    std::thread maker([&] {
      session = std::make_unique<zc_test::DesktopSession>();
      tid = ::gettid();
    });
    maker.join();
    if (!wait_thread_gone(tid)) {
      std::fprintf(stderr, "the thread that made the session is still there\n");
      return 3;
    }
    announce(*session);
  } else if (helpers == "pulseaudio" || helpers == "pipewire") {
    sound = zc_test::make_sound_server(helpers == "pipewire" ? zc_test::ServerKind::pipewire
                                                             : zc_test::ServerKind::pulseaudio);
    say("folder " + sound->dir().string());
  } else if (helpers == "chromium") {
    std::string home = (fs::temp_directory_path() / "zc-holder-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) return 3;
    say("folder " + home);
    browser = std::make_unique<zc_test::ChromiumSession>(home, ZC_TEST_EXTENSION_DIR);
  } else {
    std::fprintf(stderr, "unknown helpers %s\n", helpers.c_str());
    return 2;
  }
  say("ready");
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }

  if (end == "abort") {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  }
  if (end == "exit") std::exit(0);
  for (;;) ::pause();
}
