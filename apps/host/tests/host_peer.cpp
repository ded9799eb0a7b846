/*
 * Starts a host program with its standard streams on pipes and exchanges length-prefixed frames
 * with it, in two ways. run_host holds a whole conversation: one poll loop feeds the input and
 * drains both outputs, then the child is reaped and its output split into frames. HostProcess
 * keeps the pipes open between calls, so send() and reply() can alternate, and bytes beyond one
 * frame wait in pending_ for the next reply(). Both build the child's environment the same way and
 * must close their copies of the child's pipe ends after the start, or the end of a stream would
 * never show.
 */
#include "host_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace harkwell_host::testing {

// The length need not match any body, so tests can promise more than they send. On a little-endian
// machine 262,145 becomes the bytes 01 00 04 00.
std::string length_prefix(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

std::string frame(const std::string& body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// Bodies found before a fault stay in the vector. Seven bytes made of a prefix of 2, "{}" and one
// stray byte give one body and then false.
bool split_frames(const std::string& bytes, std::vector<std::string>& bodies) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return false;
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + pos, 4);
    pos += 4;
    // Comparing what is left with the length, instead of adding to the position, cannot overflow
    // for a huge length.
    if (bytes.size() - pos < length) return false;
    bodies.push_back(bytes.substr(pos, length));
    pos += length;
  }
  return true;
}

namespace {

std::vector<std::string> environment(const HostOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only the first equals sign separates, so a value may contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removed before the options are applied, so a test can still set it on purpose.
  vars.erase("CHROME_WRAPPER");
  // An empty string sets the variable to nothing, while a missing value removes it.
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Close-on-exec keeps the child from inheriting the write end of its own input, which would hide
// the end of input from it. The copies made by dup2 for descriptors 0 to 2 do not carry the flag.
void pipe_or_throw(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

HostRun run_host(const std::filesystem::path& program, const std::string& input,
                 const HostOptions& options) {
  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  if (options.input_fd < 0) pipe_or_throw(in);
  pipe_or_throw(out);
  pipe_or_throw(err);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, options.input_fd < 0 ? in[0] : options.input_fd, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The pointers in envp lead into these strings, so they must live until posix_spawn returns.
  auto env = environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  // The browsers pass the caller's origin; the host ignores it.
  std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  char* argv[] = {path.data(), origin.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now. If this process kept the write end of the output, reading
  // would never report its end and the loop would run to the deadline.
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("could not start " + path);

  HostRun run;
  std::size_t written = 0;
  int to_host = in[1];
  // A blocking write of a large input could hang while the host itself waits for its output to be
  // read. Now a full pipe just sends the loop round again.
  if (to_host >= 0) ::fcntl(to_host, F_SETFL, O_NONBLOCK);
  // The loop closes the pipe after the last write, and empty input has none, so the end of input
  // is signalled here.
  if (to_host >= 0 && input.empty()) {
    ::close(to_host);
    to_host = -1;
  }
  bool out_open = true;
  bool err_open = true;
  const auto deadline = started + options.limit;
  // Until the host's output ends: a desktop it launched may hold its standard error for longer.
  while (out_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll() skips negative descriptors and reports nothing for them, so finished streams keep
    // their slot and the indexes below stay fixed.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {written < input.size() ? to_host : -1, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::write(to_host, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();  // the host closed its input
      // Closing the pipe is what tells the host that its input has ended.
      if (written == input.size()) {
        ::close(to_host);
        to_host = -1;
      }
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up alone also leads to a read: it returns 0 and marks the stream as closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Still open when the host ended its output, or was killed, before taking all the input.
  if (to_host >= 0) ::close(to_host);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the host wrote to standard error is in the pipe once it has exited.
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  char rest[4096];
  // A desktop still holding the other end would make a blocking read wait, so this stops at the
  // first empty read as well as at the end.
  for (ssize_t n; err_open && (n = ::read(err[0], rest, sizeof rest)) > 0;) {
    run.err.append(rest, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  run.elapsed = std::chrono::steady_clock::now() - started;
  // A host killed at the deadline ended by a signal and so reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.only_frames = split_frames(run.out, run.replies);
  return run;
}

HostProcess::HostProcess(const std::filesystem::path& program, const HostOptions& options) {
  // A host that has ended must fail send(), not end this program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  pipe_or_throw(in);
  pipe_or_throw(out);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto env = environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + path);
  }
}

HostProcess::~HostProcess() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // After finish() the pid is -1, and kill() with -1 would signal every process this one may
  // reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HostProcess::send(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, writing to a host that has gone returns an error and arrives here.
    if (n <= 0) throw std::runtime_error("the host closed its input");
    written += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> HostProcess::reply(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Bytes already held are tried first, so a second frame that came with an earlier read is
    // returned without waiting, even after the output has ended.
    if (pending_.size() >= 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, pending_.data(), 4);
      if (pending_.size() - 4 >= length) {
        std::string body = pending_.substr(4, length);
        pending_.erase(0, 4 + static_cast<std::size_t>(length));
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interruption goes back to the top, where the remaining time decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_);
      // The next turn finds the closed descriptor and returns none; part of a frame is never
      // returned.
      out_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool HostProcess::running() const {
  siginfo_t info{};
  // WNOHANG leaves si_pid at 0 while the child runs, and WNOWAIT leaves an ended child to be
  // reaped, so finish() can still read its status.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

int HostProcess::finish() {
  // The input is closed before the wait, because a host reading requests exits on the end of
  // input.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a pid that the system may have given to another process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace harkwell_host::testing
