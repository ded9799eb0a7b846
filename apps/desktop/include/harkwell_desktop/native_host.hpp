#pragma once
// Registering the native messaging host (harkwell-host beside this program) with the installed
// Chromium-family browsers: at every start, and again whenever the allowed extensions change.
// The outcome of the last registration is kept for the settings page.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zc_core::config {
struct Config;
}

namespace harkwell_desktop {

// The built-in id of the product's browser extension (32 letters a-p).
extern const char* const kExtensionId;

// The extension ids the host's manifests and the local API's origin check allow with these
// settings: kExtensionId first, then the user's allowed_extension_ids.
std::vector<std::string> allowed_extension_ids(const zc_core::config::Config& settings);

// Writes the manifests for a host program and the allowed extension ids; the paths written.
// Throws with its message ("path contains invalid UTF-8 characters", the file system's).
using NativeHostInstaller = std::function<std::vector<std::filesystem::path>(
    const std::filesystem::path& host, const std::vector<std::string>& extension_ids)>;

// What a registration came to.
struct HostRegistration {
  enum class State { registered, not_installed, failed };
  State state = State::not_installed;
  std::size_t manifests = 0;                  // manifests written (registered only)
  std::optional<std::string> reason;          // why not installed, or the failure's text
  std::optional<std::filesystem::path> path;  // the host program named or looked for
};

// {"manifests", "path", "reason", "state"}; the state as "registered", "not_installed" or
// "failed", a missing path or reason as null.
nlohmann::json to_json(const HostRegistration& registration);

// When "harkwell-host" lies beside `exe` (default: the running executable), hands it to
// `installer` with `extension_ids`. Logs "native messaging host registered" (field n) on success,
// warns "native messaging host not installed" (fields path and reason) when there is no host
// program or no executable path, and "could not register native messaging host" (field error) on
// a failure. Never throws; returns the outcome.
HostRegistration install_host(const NativeHostInstaller& installer,
                              const std::vector<std::string>& extension_ids,
                              std::optional<std::filesystem::path> exe = std::nullopt);

// The desktop's registration: rewritten from the settings at start and after every change of the
// allowed extensions, its last outcome kept for the settings page. Safe to share between threads;
// registrations run one at a time.
class NativeHost {
 public:
  // `installer` defaults to the local API's manifest writer; `exe` to the running executable.
  explicit NativeHost(NativeHostInstaller installer = {},
                      std::optional<std::filesystem::path> exe = std::nullopt);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // install_host with allowed_extension_ids(settings); keeps and returns the outcome.
  HostRegistration update(const zc_core::config::Config& settings);
  // The last outcome; before the first update, not installed with the reason "not registered yet".
  HostRegistration last() const;

 private:
  NativeHostInstaller installer_;
  std::optional<std::filesystem::path> exe_;
  std::mutex run_mu_;
  mutable std::mutex mu_;
  HostRegistration last_;
};

}  // namespace harkwell_desktop
