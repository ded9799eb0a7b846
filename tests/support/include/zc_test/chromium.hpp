#pragma once
// ChromiumSession: Debian's chromium, started headless through its launcher with a temporary
// HOME, its user-data folder in that HOME's ".config/chromium" and the tests' extension
// (tests/chromium-extension, fixed id) loaded unpacked. The extension takes commands from a
// loopback HttpServer of the session and posts their results back, so a test drives native
// messaging and the extension's requests one command at a time. Owned by one test thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zc_test/http_server.hpp"

namespace zc_test {

// The id that the extension's fixed "key" gives it.
inline constexpr const char* kTestExtensionId = "mimjdigbllfaoopbnkkmkicllcnpfkhp";

// Where Debian's chromium launcher is; empty when chromium is not installed.
std::filesystem::path chromium_launcher();

class ChromiumSession {
 public:
  // `home` becomes HOME (its ".config/chromium" is made first); `env` adds "NAME=value" entries
  // to the browser's environment (inherited by the native hosts it starts). Starts the browser
  // and waits until the extension asks for its first command. `flags` go on the browser's
  // command line before its first page. Throws std::runtime_error.
  ChromiumSession(const std::filesystem::path& home, const std::filesystem::path& extension_src,
                  const std::vector<std::string>& env = {},
                  std::chrono::seconds start_limit = std::chrono::seconds(90),
                  const std::vector<std::string>& flags = {});
  ~ChromiumSession();  // stop()
  ChromiumSession(const ChromiumSession&) = delete;
  ChromiumSession& operator=(const ChromiumSession&) = delete;

  // Hands the extension one command ({"op": ...}) and waits for its result. Throws
  // std::runtime_error when none comes within `limit`.
  nlohmann::json call(nlohmann::json command,
                      std::chrono::seconds limit = std::chrono::seconds(60));

  // The extension's id as the browser reports it.
  const std::string& extension_id() const { return extension_id_; }
  std::filesystem::path user_data_dir() const { return home_ / ".config" / "chromium"; }
  pid_t pid() const { return pid_; }

  // Ends the browser as a user would (SIGTERM: it saves its state, "Local State" included) and
  // waits for it; SIGKILL after 30 s. Idempotent.
  void stop();

 private:
  std::filesystem::path home_;
  HttpServer peer_;
  pid_t pid_ = -1;
  std::string extension_id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> commands_;
  std::map<int, nlohmann::json> results_;
  int next_seq_ = 0;
};

}  // namespace zc_test
