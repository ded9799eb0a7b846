#include "zc_test/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace zc_test::process {

using namespace std::chrono_literals;

namespace {

// All the child needs, prepared before the fork: between fork and exec it makes only
// async-signal-safe calls, so it neither allocates nor looks anything up.
struct SpawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // what becomes descriptors 0, 1 and 2
  const int* keep = nullptr;      // passed on under their own numbers
  std::size_t keep_count = 0;
  const int* survivors = nullptr;  // `keep` and `report`, ascending: spared by the sweep
  std::size_t survivor_count = 0;
  int report = -1;  // close-on-exec; a failed exec writes its errno here
  pid_t parent = -1;
  unsigned max_fd = 1024;  // how far the sweep goes where close_range is missing
  // Set by the spawner thread.
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

[[noreturn]] void fail_in_child(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Closes every descriptor from 3 up except the survivors: the test's own (ctest's output pipe
// among them, should it sit above 2) must not keep a pipe open behind the test's back.
void close_others(const SpawnRequest& r) {
  unsigned from = 3;
  for (std::size_t i = 0; i <= r.survivor_count; ++i) {
    const bool last = i == r.survivor_count;
    const unsigned next = last ? ~0U : static_cast<unsigned>(r.survivors[i]);
    if (from < next || last) {
      const unsigned to = last ? ~0U : next - 1;
      if (::close_range(from, to, 0) != 0) {
        for (unsigned fd = from; fd <= std::min(to, r.max_fd); ++fd) ::close(static_cast<int>(fd));
      }
    }
    if (!last) from = next + 1;
  }
}

[[noreturn]] void run_child(const SpawnRequest& r) {
  // SIGKILL when the forking thread ends, which is when this process ends. A parent that was
  // gone before the request took hold leaves this child with another parent: it stops here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(r.report, errno);
  if (::getppid() != r.parent) ::_exit(127);
  // Lifted above 2 first, so that placing one stream cannot overwrite another's source.
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(r.streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) fail_in_child(r.report, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) fail_in_child(r.report, errno);
  }
  close_others(r);
  for (std::size_t i = 0; i < r.keep_count; ++i) {
    if (::fcntl(r.keep[i], F_SETFD, 0) != 0) fail_in_child(r.report, errno);
  }
  // The spawner thread blocks every signal; the program starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r.path, r.argv, r.envp);
  fail_in_child(r.report, errno);
}

// The one thread that forks every program. The kernel ties PR_SET_PDEATHSIG to the thread that
// forked, not to the process: a program forked from a test's thread would be killed when that
// thread ends. This thread ends only with the process.
class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: its thread waits on it until the process ends.
    static Spawner* const spawner = new Spawner();
    return *spawner;
  }

  // Forks for `r` on the spawner thread; returns once r.pid and r.error are set.
  void run(SpawnRequest& r) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&r);
    wake_.notify_one();
    done_.wait(lock, [&r] { return r.done; });
  }

 private:
  Spawner() {
    // Created with every signal blocked: signals sent to the process stay with the test's own
    // threads and their handlers.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void loop() {
    ::pthread_setname_np(::pthread_self(), "zc-spawner");
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      SpawnRequest& r = *queue_.front();
      queue_.pop_front();
      const pid_t pid = ::fork();
      if (pid == 0) run_child(r);
      r.error = pid < 0 ? errno : 0;
      r.pid = pid;
      r.done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<SpawnRequest*> queue_;
};

// The file that exec would run for `name`: as it is when it holds a '/', else the first
// executable file of that name on this process's PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("cannot start " + name + ": " + std::strerror(ENOENT));
}

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, char** envp, int out_fd, int err_fd, int in_fd,
            const std::vector<int>& keep) {
  if (argv.empty()) throw std::runtime_error("cannot start an empty command");
  std::vector<int> kept(keep);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (!kept.empty() && kept.front() < 3)
    throw std::runtime_error("cannot start " + argv[0] + ": descriptors 0 to 2 are not kept");

  const std::string path = find_program(argv[0]);
  std::vector<std::string> arg_text(argv);
  std::vector<std::string> env_text;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env_text.emplace_back(*e);
  auto args = pointers(arg_text);
  auto envs = pointers(env_text);

  int null_fd = -1;
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
      throw std::runtime_error("cannot start " + argv[0] + ": /dev/null: " + std::strerror(errno));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close_if_open(null_fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  std::vector<int> survivors(kept);
  survivors.insert(std::lower_bound(survivors.begin(), survivors.end(), report[1]), report[1]);

  SpawnRequest r;
  r.path = path.c_str();
  r.argv = args.data();
  r.envp = envs.data();
  r.streams[0] = in_fd >= 0 ? in_fd : null_fd;
  r.streams[1] = out_fd >= 0 ? out_fd : null_fd;
  r.streams[2] = err_fd >= 0 ? err_fd : null_fd;
  r.keep = kept.data();
  r.keep_count = kept.size();
  r.survivors = survivors.data();
  r.survivor_count = survivors.size();
  r.report = report[1];
  r.parent = ::getpid();
  if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0)
    r.max_fd = static_cast<unsigned>(std::min<long>(open_max, 1 << 20));
  try {
    Spawner::get().run(r);
  } catch (...) {
    close_if_open(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  close_if_open(null_fd);
  ::close(report[1]);
  if (r.pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(r.error));
  }
  // The report pipe closes unread when exec succeeds.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    ::waitpid(r.pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child_error));
  }
  return r.pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void kill_now(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> environment_in(const std::filesystem::path& dir,
                                        const std::vector<std::string>& drop,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    const auto name = v.substr(0, v.find('='));
    if (name == "XDG_RUNTIME_DIR" || name == "HOME") continue;
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || name == d;
    if (!dropped) out.emplace_back(v);
  }
  out.push_back("XDG_RUNTIME_DIR=" + dir.string());
  out.push_back("HOME=" + dir.string());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& text) {
  std::vector<char*> out;
  for (auto& t : text) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t start_logged(const std::vector<std::string>& argv, std::vector<std::string>& env,
                   const std::filesystem::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto envp = pointers(env);
  try {
    const pid_t pid = spawn(argv, envp.data(), fd, fd);
    ::close(fd);
    return pid;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace zc_test::process
