#pragma once
// Registering the native messaging host (harkwell-host beside this program) with the installed
// Chromium-family browsers at every start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harkwell_desktop {

// The built-in id of the product's browser extension (32 letters a-p).
extern const char* const kExtensionId;

// Writes the manifests for a host program and the allowed extension ids; the paths written.
// Throws with its message ("path contains invalid UTF-8 characters", the file system's).
using NativeHostInstaller = std::function<std::vector<std::filesystem::path>(
    const std::filesystem::path& host, const std::vector<std::string>& extension_ids)>;

// When "harkwell-host" lies beside `exe` (default: the running executable), hands it to
// `installer` with kExtensionId and logs "native messaging host registered" (field n) or, on a
// failure, warns "could not register native messaging host" (field error). Never fails; nothing
// is logged without an executable or a host program.
void install_host(const NativeHostInstaller& installer,
                  std::optional<std::filesystem::path> exe = std::nullopt);
// The same with the manifest writer of the local API, as the desktop runs it at every start.
void install_host(std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace harkwell_desktop
