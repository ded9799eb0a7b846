/*
 * Starts outside programs for the tests and takes in their standard output through a pipe, either
 * to the program's end or piece by piece. Both ways share one helper that spawns the child and one
 * that waits for it; whoever spawns then owns the pid and the pipe's read end, and has to wait for
 * the one and close the other. An HTTP request is a complete curl run whose printed text is then
 * split into status, headers and body.
 */
#include "peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace zc_local_api::testing {

namespace {

// Sets read_end only on success; when the pipe or the program cannot be had it throws, and the
// caller has nothing to close or reap.
pid_t spawn_with_output(const std::vector<std::string>& argv, const std::filesystem::path& input,
                        int& read_end) {
  int fds[2];
  // Close-on-exec keeps stray copies of both ends out of the children. The dup2 onto descriptor 1
  // below makes a copy without that flag, so the program keeps its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = input.empty() ? std::string("/dev/null") : input.string();
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn; the
  // null after them ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent also gives up its write end here: while it stayed open, a read would never report
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  read_end = fds[0];
  return pid;
}

// Waits for the child and gives its exit code: 3 for exit(3), but -1 for one ended by a signal.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::filesystem::path& input_file) {
  int fd = -1;
  const pid_t pid = spawn_with_output(argv, input_file, fd);
  ProgramResult result;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Reaping comes after the output has been read to its end, since a child blocked on a full pipe
  // would never exit.
  result.exit_code = reap(pid);
  return result;
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths also keep name[i] in range in the loop below.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpAnswer::names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

HttpAnswer parse_answer(const std::string& full) {
  HttpAnswer a;
  // Interim answers ("100 Continue") come before the final one.
  std::string text = full;
  while (text.starts_with("HTTP/1.1 1") && text.find("\r\n\r\n") != std::string::npos) {
    text.erase(0, text.find("\r\n\r\n") + 4);
  }
  const auto end = text.find("\r\n\r\n");
  // Text without a complete head gives the default answer: status 0, no headers, empty body.
  if (!text.starts_with("HTTP/") || end == std::string::npos) return a;
  const std::string head = text.substr(0, end);
  a.body = text.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
  a.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // line_end stands at the line break before the next header. The head was cut ahead of its blank
  // line, so the last header has no break after it and runs to the end of the text.
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  return a;
}

HttpAnswer curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_answer(run_program(argv).out);
}

Streaming::Streaming(const std::vector<std::string>& argv) {
  pid_ = spawn_with_output(argv, {}, fd_);
}

Streaming::~Streaming() {
  // The signal goes first, because a stream may never end by itself and the wait would then hang.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Streaming::read_until(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds limit) {
  // One deadline covers the whole call, so output that trickles in cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  // The check comes before any reading, so output kept from an earlier call can satisfy it at
  // once.
  while (!done(out_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more can come after the end of output, so the answer rests on what has been
    // gathered.
    if (n <= 0) return done(out_);
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path script(const std::string& name) {
  return std::filesystem::path(ZC_LOCAL_API_TEST_DIR) / name;
}

}  // namespace zc_local_api::testing
