// The native-messaging host manifest in every installed browser's folder.
#include "zc_local_api/host_manifest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/chrome_profiles.hpp"

namespace zc_local_api::runtime {

namespace fs = std::filesystem;

namespace {

// Canary reads native hosts from Chrome's folder on the other platform; Arc has no build here.
constexpr std::array<std::string_view, 7> kManifestBrowsers{
    "com.google.chrome",         "com.google.chrome.beta", "com.google.chrome.for.testing",
    "org.chromium.chromium",     "com.microsoft.edgemac",  "com.brave.browser",
    "company.thebrowser.browser"};

constexpr const char* kManifestName = "com.harkwell.host.json";
constexpr const char* kFormerManifestName = "com.zephyrcast.host.json";

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw zc_core::Error(what + " " + path.string() + ": " + ec.message());
}

// The browsers read the manifest whenever an extension asks for the host, also while the desktop
// rewrites it after a settings change: the text goes to a file beside it that then replaces it.
void write_manifest(const fs::path& file, const std::string& text) {
  const fs::path part = file.parent_path() / ("." + file.filename().string() + ".part");
  std::error_code ec;
  try {
    // Close-on-exec like every file of ours: a program started meanwhile holds nothing of it.
    zc_core::config::write_private_bytes(part, text);
  } catch (const zc_core::config::IoError& e) {
    fs::remove(part, ec);
    fail("could not write", file, e.code());
  }
  fs::rename(part, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    fail("could not write", file, ec);
  }
}

}  // namespace

std::vector<fs::path> host_manifest_dirs() {
  std::vector<fs::path> dirs;
  for (const auto id : kManifestBrowsers) {
    if (const auto folder = chrome_profiles::user_data_dir(id)) {
      dirs.push_back(*folder / "NativeMessagingHosts");
    }
  }
  return dirs;
}

std::vector<std::string> allowed_extension_ids(std::string_view builtin,
                                               const std::vector<std::string>& saved) {
  std::vector<std::string> ids;
  if (!builtin.empty()) ids.emplace_back(builtin);
  for (const auto& id : saved) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::string host_manifest(const std::string& host_path, const std::vector<std::string>& ids) {
  auto origins = nlohmann::json::array();
  for (const auto& id : ids) origins.push_back("chrome-extension://" + id + "/");
  const nlohmann::json manifest{{"allowed_origins", std::move(origins)},
                                {"description", "Harkwell pairing host"},
                                {"name", "com.harkwell.host"},
                                {"path", host_path},
                                {"type", "stdio"}};
  return manifest.dump(2);
}

std::vector<fs::path> install_native_host(const fs::path& host_path,
                                          const std::vector<std::string>& extension_ids) {
  const std::string path_text = host_path.native();
  if (!zc_core::config::text::is_valid_utf8(path_text)) {
    throw zc_core::Error("path contains invalid UTF-8 characters");
  }
  // The browsers skip a manifest with a relative path or a malformed origin without telling
  // anyone; refusing here makes the mistake visible in the desktop's log.
  if (!host_path.is_absolute()) {
    throw zc_core::Error("native host path is not absolute: " + path_text);
  }
  for (const auto& id : extension_ids) {
    if (!chrome_profiles::is_extension_id(id)) {
      throw zc_core::Error("not an extension id: " + id);
    }
  }
  const std::string text = host_manifest(path_text, extension_ids);

  std::vector<fs::path> written;
  for (const auto& dir : host_manifest_dirs()) {
    std::error_code ec;
    if (!fs::exists(dir.parent_path(), ec) || ec) continue;  // browser not installed
    fs::create_directories(dir, ec);
    if (ec) fail("could not create", dir, ec);
    fs::remove(dir / kFormerManifestName, ec);
    const auto file = dir / kManifestName;
    write_manifest(file, text);
    written.push_back(file);
  }
  return written;
}

}  // namespace zc_local_api::runtime
