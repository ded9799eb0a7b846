#include "harkwell_desktop/platform/opener.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace harkwell_desktop::platform {

namespace {

// The child's status once it has ended within `wait`; -1 when it still runs.
int wait_at_most(pid_t pid, std::chrono::milliseconds wait) {
  int status = 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready <= 0) return -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  // Kernels without process descriptors: look every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Opener::Opener(std::string program, std::chrono::milliseconds wait)
    : program_(std::move(program)), wait_(wait) {}

bool Opener::open(std::string_view target) const {
  std::string arg(target);
  char* argv[] = {const_cast<char*>(program_.c_str()), arg.data(), nullptr};
  // The handler and the browser it may start get the standard streams and nothing else, whatever
  // a library left inheritable: a listener they held would outlive us and stop our next start.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::system_category());
  const int status = wait_at_most(pid, wait_);
  if (status < 0) {
    // Still running: the handler owns the window now. Reap it whenever it ends.
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace harkwell_desktop::platform
