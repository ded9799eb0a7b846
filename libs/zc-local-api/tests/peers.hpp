#pragma once
// The tests' real peers: curl for HTTP (one answer, or a stream read as it comes), Debian's
// Python with websockets for upgrades, and the Python pairing client.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc_local_api::testing {

using namespace std::chrono_literals;

// Debian's own interpreter, whatever comes first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

struct ProgramResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs `argv` (argv[0] searched on PATH) to its end with standard input from `input_file`
// (/dev/null when empty); standard error goes to the test's own.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::filesystem::path& input_file = {});

// One HTTP answer as curl printed it with -i.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The first value of a header (name without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The header names in order.
  std::vector<std::string> names() const;
};

// Splits curl's -i output into status, headers and body; status 0 when nothing came.
HttpAnswer parse_answer(const std::string& text);

// `curl -s -i` with these arguments (for example "-X", "POST", "-H", "...", url).
HttpAnswer curl(const std::vector<std::string>& args);

// A program whose standard output the test reads as it comes (curl -N on an event stream). The
// test may stop reading for a while: the program then blocks on its full pipe.
class Streaming {
 public:
  explicit Streaming(const std::vector<std::string>& argv);
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;
  // Ends the program (SIGTERM) and reaps it.
  ~Streaming();

  // Reads until `done(all output so far)` holds or `limit` passes; returns whether it held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = 20s);
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// A test script beside the tests.
std::filesystem::path script(const std::string& name);

}  // namespace zc_local_api::testing
