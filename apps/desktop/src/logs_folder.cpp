/*
 * Opens the folder of the logs through the given opener, creating it first if it is missing.
 */
#include "harkwell_desktop/logs_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "harkwell_desktop/telemetry/settings.hpp"
#include "zc_core/error.hpp"

namespace harkwell_desktop {

void open_logs_folder(const platform::Opener& opener) {
  const std::filesystem::path dir = telemetry::logs_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // Only a folder made here gets mode 0700; an existing one keeps its mode.
    std::filesystem::create_directories(dir, ec);
    (void)::chmod(dir.c_str(), 0700);
  }
  if (!opener.open(dir.string())) throw zc_core::Error("Could not open logs folder");
}

}  // namespace harkwell_desktop
