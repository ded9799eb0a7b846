// Starting the desktop program for "launch_app".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harkwell_host/host.hpp"

namespace harkwell_host {

void launch_desktop() {
  // Nobody waits for the desktop: the host's SIGCHLD disposition (SA_NOCLDWAIT, set by main) has
  // the kernel reap it when it ends.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string program = (self.parent_path() / "harkwell-desktop").string();

  // Standard input and output are the browser's message channel: a single byte the desktop
  // read or wrote there would break the framing, so it gets /dev/null instead. Its own session
  // keeps it running when the browser ends the host's process group.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored by the host, not by the desktop
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  (void)::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
}

}  // namespace harkwell_host
