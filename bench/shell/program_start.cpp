/*
 * Launches a program, times its first window and its readiness, and measures the CPU time of its
 * process tree. One polling loop watches the X connection, the child's output pipe or local API,
 * and the child's exit, all against a single clock started just before the spawn. CPU figures come
 * from snapshots of /proc, walked from parent to child, and an idle share is the difference
 * between two of them.
 */
#include "program_start.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace shell_bench {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::optional<long> window_pid(Display* display, Window window) {
  // True means the atom is looked up but not created, so None says that no client has used the
  // property name yet and no window can carry it.
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 1) {
    // Xlib hands back 32-bit properties as an array of `long`, even where `long` has 64 bits, so
    // the value must be read at that width.
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// One GET /v1/status against the data folder's local API; true on 200.
bool api_answers(const std::filesystem::path& data_dir) {
  // During a start the file may be absent or half written. Parsing without exceptions gives a
  // value that is not an object in that case, which counts as not ready yet, and the caller polls
  // again.
  std::ifstream in(data_dir / "run" / "api.json");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  const auto api = nlohmann::json::parse(text.str(), nullptr, false);
  if (!api.is_object() || !api.contains("port") || !api.contains("token")) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds each read to one second, so a server that accepts but stays silent cannot hold up the
  // watching loop for long.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(api["port"].get<std::uint16_t>());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(api["port"].get<std::uint16_t>()) +
                                "\r\nAuthorization: Bearer " + api["token"].get<std::string>() +
                                "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      // A read may return fewer bytes than asked. Twelve are enough to judge the status: in
      // "HTTP/1.1 200" the version takes 8 characters and " 200" the other 4.
      while (got < 12) {
        const ssize_t n = ::read(fd, head + got, 12 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::string_view(head, 12).substr(8) == " 200";
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

Started start_and_watch(const std::string& display_name, const std::vector<std::string>& argv,
                        std::vector<std::string> env, const Readiness& readiness) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open display " + display_name);
  // Asked for before the spawn, and pushed to the server by XSync, so that even a window mapped
  // very quickly is reported.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program, except for the copy that dup2
  // places on its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  // These pointers refer into the strings of `args` and `env`, which must not change until the
  // spawn has returned.
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  Started started;
  const auto t0 = Clock::now();
  if (::posix_spawn(&started.pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(),
                    env_ptrs.data()) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  bool mapped = false;
  bool ready = false;
  std::string printed;
  auto next_api_poll = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(60);
  std::string failure;
  while (!(mapped && ready)) {
    if (Clock::now() > deadline) {
      failure = "no window or no readiness within 60 s";
      break;
    }
    // Window events and output wake the poll at once. The API gives no such signal, so with it the
    // timeout drops from 50 ms to 2 ms, which also limits how late readiness is noticed.
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {out[0], POLLIN, 0}};
    ::poll(fds, 2, readiness.api_data_dir ? 2 : 50);
    // Drained completely, since events already moved into Xlib's own queue no longer make the
    // socket readable.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // Windows with override_redirect bypass the window manager, as menus and tooltips do, and do
      // not count as the program's main window. Other clients' windows are reported too, hence the
      // process id check below.
      if (event.type != MapNotify || mapped || event.xmap.override_redirect) continue;
      if (window_pid(display, event.xmap.window) == started.pid) {
        started.mapped_ms = ms_since(t0);
        mapped = true;
      }
    }
    if (fds[1].revents & POLLIN) {
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) printed.append(buffer, static_cast<std::size_t>(n));
      // Searches everything printed so far, so a line split across two reads, such as "sta" and
      // then "tus", is still found.
      if (!ready && !readiness.api_data_dir && printed.find("status\n") != std::string::npos) {
        started.ready_ms = ms_since(t0);
        ready = true;
      }
    }
    if (!ready && readiness.api_data_dir && Clock::now() >= next_api_poll) {
      if (api_answers(*readiness.api_data_dir)) {
        started.ready_ms = ms_since(t0);
        ready = true;
      }
      next_api_poll = Clock::now() + std::chrono::milliseconds(2);
    }
    // A successful wait also reaps the child. Its id may then be reused by the system, so it is
    // set to -1 and the cleanup below sends no signal to it.
    if (::waitpid(started.pid, nullptr, WNOHANG) == started.pid) {
      failure = args[0] + " ended during its start";
      started.pid = -1;
      break;
    }
  }
  ::close(out[0]);
  XCloseDisplay(display);
  if (!failure.empty()) {
    if (started.pid > 0) stop_program(started.pid);
    throw std::runtime_error(failure);
  }
  return started;
}

void stop_program(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline) {
    // Checked every 20 ms, so a program that ends early does not cost the full wait. After SIGKILL
    // the wait blocks instead, because that signal cannot be ignored.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

namespace {

struct ProcStat {
  pid_t parent = 0;
  double cpu_s = 0;
};

std::map<pid_t, ProcStat> all_processes() {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process can end between the directory listing and this read; it is then left out.
    if (!std::getline(in, line)) continue;
    // The command may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::string skip;
    // State and parent are fields 3 and 4, so skipping nine more leads to utime, field 14. With
    // 100 ticks per second, a utime of 150 and an stime of 50 give 2.0 s.
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    out[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(parent),
                                                static_cast<double>(utime + stime) / ticks};
  }
  return out;
}

}  // namespace

std::vector<std::pair<pid_t, double>> tree_cpu(pid_t root) {
  // The whole walk uses one snapshot, so parent links and times belong together. A root that no
  // longer exists gives an empty result.
  const auto processes = all_processes();
  std::vector<std::pair<pid_t, double>> tree;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t pid = open.back();
    open.pop_back();
    const auto it = processes.find(pid);
    if (it == processes.end()) continue;
    tree.emplace_back(pid, it->second.cpu_s);
    for (const auto& [child, stat] : processes)
      if (stat.parent == pid) open.push_back(child);
  }
  return tree;
}

// All roots share one sleep and so cover nearly the same period. A process that appears during it
// counts with its full CPU time, while one that has ended by the second snapshot adds nothing.
std::vector<double> idle_cpu_share(const std::vector<pid_t>& roots, std::chrono::seconds span) {
  std::vector<std::map<pid_t, double>> before;
  for (pid_t root : roots) {
    auto tree = tree_cpu(root);
    before.emplace_back(tree.begin(), tree.end());
  }
  std::this_thread::sleep_for(span);
  std::vector<double> shares;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    double spent = 0;
    for (const auto& [pid, cpu] : tree_cpu(roots[i])) {
      const auto it = before[i].find(pid);
      spent += cpu - (it == before[i].end() ? 0.0 : it->second);
    }
    // The result is a percentage: 0.5 s spent over a span of 10 s gives 5.0. A tree busy on
    // several cores can exceed 100.
    shares.push_back(100.0 * spent / static_cast<double>(span.count()));
  }
  return shares;
}

}  // namespace shell_bench
