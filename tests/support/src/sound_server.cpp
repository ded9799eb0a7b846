/*
 * Starts child processes with optional pipes, and gives tests a private sound server in its own
 * temporary directory. The base class points the PulseAudio client variables of the whole process
 * at that server's socket and puts the old values back on destruction. Children inherit this
 * environment, so the pactl runs that check readiness and list streams reach the private server.
 * Since the variables are shared, servers that overlap in time must be destroyed in reverse order
 * of creation.
 */
#include "zc_test/sound_server.hpp"

#include <fcntl.h>
#include <poll.h>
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

#include "zc_test/pipewire_server.hpp"
#include "zc_test/process.hpp"
#include "zc_test/pulse_server.hpp"

extern char** environ;

namespace zc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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

Child::Child(const std::vector<std::string>& argv, bool read_output, bool write_input,
             bool errors_too) {
  int fds[2] = {-1, -1};
  int in_fds[2] = {-1, -1};
  // Close-on-exec keeps these descriptor numbers out of started programs. A child that kept the
  // write end of its own input would never see that input end.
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
  // The destructor does not run when a constructor throws, so the pipe ends must be closed here by
  // hand.
  try {
    pid_ = process::spawn(argv, environ, read_output ? fds[1] : -1,
                          read_output && errors_too ? fds[1] : -1, in_fds[0]);
  } catch (...) {
    close_all();
    throw;
  }
  // The parent's copy of the write end has to go, or reading would never report the end of the
  // output after the child exits.
  if (read_output) {
    ::close(fds[1]);
    out_ = fds[0];
  }
  if (write_input) {
    ::close(in_fds[0]);
    in_ = in_fds[1];
  }
}

// Leaves -1 in the source, so that only the new object owns the process and the pipes.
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
  // A pipe may take only part of the text: the loop drops what was written and goes on with the
  // rest, and repeats a call interrupted by a signal.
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
  process::stop(pid_);
  pid_ = -1;
}

// Gives the exit code, or -1 if there is no process left or a signal ended it. It does not read
// the output, so a child that fills its pipe would block and never exit; read to the end first, as
// pactl() does.
int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process, which a later kill() must not hit.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes beyond the first newline stay in pending_ for the next call: after reading "a\nb" it
// returns "a" and keeps "b". An empty result means either that the time ran out or that the output
// ended; a last line without a newline is not returned. The limit covers the whole call, not each
// read.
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

std::string server_name(ServerKind kind) {
  return kind == ServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

std::unique_ptr<SoundServer> make_sound_server(ServerKind kind, bool start) {
  if (kind == ServerKind::pipewire) return std::make_unique<PipeWireServer>(start);
  return std::make_unique<PulseServer>(start);
}

SoundServer::SoundServer(const std::string& prefix, const fs::path& socket) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern then holds the real directory name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  socket_ = dir_ / socket;
  // Without this a client that finds no server could start a daemon of its own.
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
  old_server_ = getenv_opt("PULSE_SERVER");
  old_config_ = getenv_opt("PULSE_CLIENTCONFIG");
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
}

SoundServer::~SoundServer() {
  restore_env("PULSE_SERVER", old_server_);
  restore_env("PULSE_CLIENTCONFIG", old_config_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SoundServer::address() const {
  return "unix:" + socket_.string();
}

// Polls until pactl gets an answer. The socket file can exist before the server is ready, so a
// failed pactl only means another try after 20 ms. Checking `alive` first reports a server that
// died without using up the 30 s.
void SoundServer::wait_answer(const std::string& what, const std::function<bool()>& alive) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!alive()) {
      stop();
      throw std::runtime_error(what + " ended at start; see the logs in " + dir_.string());
    }
    if (fs::exists(socket_)) {
      try {
        pactl({"info"});
        return;
      } catch (const std::runtime_error&) {
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  stop();
  throw std::runtime_error(what + " did not answer within 30 s; see the logs in " + dir_.string());
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard error is read along with the output so that the exception can quote it.
  Child child(argv, true, false, true);
  std::string out;
  while (auto line = child.read_line(5s)) out += *line + "\n";
  if (child.wait() != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed: " + out);
  }
  return out;
}

std::vector<std::uint32_t> SoundServer::sink_inputs(pid_t pid) const {
  std::vector<std::uint32_t> out;
  std::optional<std::uint32_t> current;
  // The quotes are part of the match, so that process 12 is not found in the entry of process 123.
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::istringstream text(pactl({"list", "sink-inputs"}));
  for (std::string line; std::getline(text, line);) {
    // The prefix is 12 characters long: "Sink Input #42" sets 42, and the property lines that
    // follow belong to it until the next such heading.
    if (line.rfind("Sink Input #", 0) == 0)
      current = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
    if (current && line.find(owner) != std::string::npos) out.push_back(*current);
  }
  return out;
}

fs::path SoundServer::player() {
  return ZC_PULSE_PLAYER;
}

}  // namespace zc_test
