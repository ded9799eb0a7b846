#include "harkwell_desktop/native_host.hpp"

#include "harkwell_desktop/err.hpp"
#include "telemetry/log.hpp"
#include "zc_local_api/host_manifest.hpp"

namespace harkwell_desktop {

namespace fs = std::filesystem;

const char* const kExtensionId = HARKWELL_EXTENSION_ID;

void install_host(const NativeHostInstaller& installer, std::optional<fs::path> exe) {
  if (!exe) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return;
    exe = std::move(self);
  }
  const fs::path host = exe->parent_path() / "harkwell-host";
  std::error_code ec;
  // Any kind of entry counts; a development run without the host program writes nothing.
  (void)fs::symlink_status(host, ec);
  if (ec || !fs::exists(fs::symlink_status(host, ec))) return;
  try {
    const auto written = installer(host, {kExtensionId});
    log()->info("native messaging host registered n={}", written.size());
  } catch (const std::exception& e) {
    log()->warn("could not register native messaging host error={}", err(e));
  }
}

void install_host(std::optional<fs::path> exe) {
  install_host(zc_local_api::runtime::install_native_host, std::move(exe));
}

}  // namespace harkwell_desktop
