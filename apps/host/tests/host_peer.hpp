#pragma once
// A peer that speaks the browsers' native-messaging framing to a host program over pipes, as the
// browser does: it writes the request bytes, closes the host's input and
// reads what the host writes until its output ends, then its exit status.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harkwell_host::testing {

// One frame around `body`: a 4-byte length in the machine's order, then the bytes.
std::string frame(const std::string& body);
// Just a length prefix.
std::string length_prefix(std::uint32_t length);

struct HostRun {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;     // standard output, raw
  std::string err;     // standard error
  std::chrono::steady_clock::duration elapsed{};
  // The bodies of the frames on standard output; false when anything but whole frames came.
  std::vector<std::string> replies;
  bool only_frames = true;
};

struct HostOptions {
  // Environment changes: a value sets the variable, none removes it. Everything else is this
  // process's environment, without CHROME_WRAPPER.
  std::map<std::string, std::optional<std::string>> env;
  // A descriptor to give the host as its input instead of a pipe.
  int input_fd = -1;
  std::chrono::seconds limit{60};
};

// Runs `program` with `input` on its standard input. Kills it when `limit` passes.
HostRun run_host(const std::filesystem::path& program, const std::string& input,
                 const HostOptions& options = {});

// Splits a byte string into frame bodies; false when something is left over.
bool split_frames(const std::string& bytes, std::vector<std::string>& bodies);

// `program` started with pipes that stay open, as a browser keeps a port open: requests go one by
// one and each reply is read as it comes. Its standard error goes to /dev/null. Ends the program
// (SIGKILL) and reaps it when destroyed if finish() did not. Not thread-safe.
class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& program, const HostOptions& options = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `bytes` to its standard input.
  void send(const std::string& bytes);
  // The body of the next frame on its standard output; none when its output ends first or
  // `limit` passes.
  std::optional<std::string> reply(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whether it has not exited yet (never reaps it).
  bool running() const;
  // Closes its input and waits for it to exit: its exit status, -1 when ended by a signal.
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace harkwell_host::testing
