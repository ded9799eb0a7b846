#pragma once
// A peer that speaks the browsers' native-messaging framing to a host program over pipes, as the
// browser does: it writes the request bytes, closes the host's input and
// reads what the host writes until its output ends, then its exit status.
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

}  // namespace harkwell_host::testing
