// The private desktop as a child program sees it: its environment reaches the session's bus and
// X server, and no variable leads back to the machine's own session.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "gtk_thread.hpp"
#include "scoped_env.hpp"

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

}  // namespace
}  // namespace harkwell_desktop
