#include "zc_test/pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace zc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t spawn(const std::vector<std::string>& argv, char** envp, int out_fd, int err_fd,
            int in_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, bool read_output, bool write_input) {
  int fds[2] = {-1, -1};
  int in_fds[2] = {-1, -1};
  if (read_output && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (write_input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    if (read_output) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    throw std::runtime_error("pipe");
  }
  const auto close_all = [&] {
    for (int fd : {fds[0], fds[1], in_fds[0], in_fds[1]})
      if (fd >= 0) ::close(fd);
  };
  const int null_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    pid_ = spawn(argv, environ, read_output ? fds[1] : null_err, null_err, in_fds[0]);
  } catch (...) {
    close_all();
    ::close(null_err);
    throw;
  }
  ::close(null_err);
  if (read_output) {
    ::close(fds[1]);
    out_ = fds[0];
  }
  if (write_input) {
    ::close(in_fds[0]);
    in_ = in_fds[1];
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      in_(std::exchange(other.in_, -1)),
      pending_(std::move(other.pending_)) {}

Child::~Child() {
  close_input();
  kill();
  if (out_ >= 0) ::close(out_);
}

void Child::write(std::string_view text) {
  if (in_ < 0) throw std::runtime_error("the child's input is not open");
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write to the child: ") + std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill() {
  stop_process(pid_);
  pid_ = -1;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

PulseServer::PulseServer(bool start) {
  char pattern[] = "/tmp/zc-pulse-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
  std::ofstream(dir_ / "start.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket="
      << (dir_ / "native").string() << "\n"
      << "load-module module-null-sink sink_name=out rate=48000 "
         "sink_properties=device.description=Out\n"
      << "load-module module-null-sink sink_name=micsrc channels=2 rate=48000 "
         "sink_properties=device.description=MicSource\n"
      << "load-module module-remap-source source_name=realmic master=micsrc.monitor channels=2 "
         "source_properties=device.description=RealMic\n"
      << "set-default-sink out\n"
      << "set-default-source realmic\n";
  old_server_ = getenv_opt("PULSE_SERVER");
  old_config_ = getenv_opt("PULSE_CLIENTCONFIG");
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
  if (start) this->start();
}

PulseServer::~PulseServer() {
  stop();
  restore_env("PULSE_SERVER", old_server_);
  restore_env("PULSE_CLIENTCONFIG", old_config_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PulseServer::address() const {
  return "unix:" + (dir_ / "native").string();
}

void PulseServer::start() {
  if (running()) return;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("XDG_RUNTIME_DIR=" + dir_.string());
  env_text.push_back("HOME=" + dir_.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log =
      ::open((dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  daemon_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "start.pa").string(), "--daemonize=no",
                   "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                  envp.data(), log, log);
  ::close(log);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
      daemon_ = -1;
      throw std::runtime_error("pulseaudio ended at start; see " + (dir_ / "daemon.log").string());
    }
    if (fs::exists(dir_ / "native")) {
      try {
        pactl({"info"});
        return;
      } catch (const std::runtime_error&) {
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  stop();
  throw std::runtime_error("pulseaudio did not answer within 10 s");
}

void PulseServer::stop() {
  stop_process(daemon_);
  daemon_ = -1;
  std::error_code ec;
  fs::remove(dir_ / "native", ec);
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, true);
  std::string out;
  while (auto line = child.read_line(5s)) out += *line + "\n";
  if (child.wait() != 0) throw std::runtime_error("pactl failed");
  return out;
}

std::vector<std::uint32_t> PulseServer::sink_inputs(pid_t pid) const {
  std::vector<std::uint32_t> out;
  std::optional<std::uint32_t> current;
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::istringstream text(pactl({"list", "sink-inputs"}));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("Sink Input #", 0) == 0)
      current = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
    if (current && line.find(owner) != std::string::npos) out.push_back(*current);
  }
  return out;
}

fs::path PulseServer::player() {
  return ZC_PULSE_PLAYER;
}

}  // namespace zc_test
