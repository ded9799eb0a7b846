// The built harkwell-mcp given lines far over its limit: each is answered with a parse error and
// the next line as usual, while the program holds no more than the limit of a line in memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The peak resident size ("VmHWM") of a running process, in KiB; -1 when it cannot be read.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Writes `bytes` whole; false once the reader has gone.
bool write_all_to(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TEST(LongLine, ThreeGigabytesAreReadPastInLittleMemory) {
  // A program that ends while it is written to must fail the write, not end this one.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = ZC_MCP_EXE;
  std::string option = "--data-dir";
  std::string folder = "/nonexistent";
  char* argv[] = {program.data(), option.data(), folder.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // A program that kept the line would run out of its address space here rather than take the
  // machine's memory.
  const rlimit cap{1ul << 30, 1ul << 30};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &cap, nullptr), 0);

  // Streamed from a block of 1 MiB: the 3 GiB are never held here either.
  const std::uint64_t pad = 3ull << 30;
  std::thread writer([fd = in[1], pad] {
    const std::string head = R"({"id":1,"method":"ping","pad":")";
    const std::string block(1 << 20, 'x');
    if (!write_all_to(fd, head.data(), head.size())) return;
    for (std::uint64_t sent = 0; sent < pad; sent += block.size()) {
      if (!write_all_to(fd, block.data(), block.size())) return;
    }
    const std::string tail = "\"}\n{\"id\":2,\"method\":\"ping\"}\n";
    write_all_to(fd, tail.data(), tail.size());
  });

  // Two replies, each a line.
  std::string output;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::count(output.begin(), output.end(), '\n') < 2) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  // Read while it still runs: the peak over everything it has read.
  const long peak_kib = peak_resident_kib(pid);
  writer.join();
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  std::printf("harkwell-mcp after a 3 GiB line: VmHWM %ld KiB\n", peak_kib);

  EXPECT_EQ(output,
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error: line longer than 8388608 "
            "bytes\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 64 * 1024);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
