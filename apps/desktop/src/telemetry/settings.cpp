#include "harkwell_desktop/telemetry/settings.hpp"

#include <cstdlib>

#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/text.hpp"

namespace harkwell_desktop::telemetry {

namespace fs = std::filesystem;
namespace text = zc_core::config::text;

std::optional<std::string> setting(const char* name, const std::optional<std::string>& fallback) {
  const char* value = std::getenv(name);
  std::optional<std::string> candidate;
  if (value != nullptr && text::is_valid_utf8(value))
    candidate = value;
  else
    candidate = fallback;
  if (!candidate || text::is_blank(*candidate)) return std::nullopt;
  return candidate;
}

fs::path logs_dir() {
  if (const char* data = std::getenv("ZC_DATA_DIR"); data != nullptr && text::is_valid_utf8(data))
    return fs::path(data) / "logs";
  // The base directory rules ignore a relative XDG_STATE_HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return fs::path(state) / "Harkwell" / "logs";
  // Only $HOME counts as the home folder here; without it the data folder's own rules decide.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".local" / "state" / "Harkwell" / "logs";
  return zc_core::default_data_dir() / "logs";
}

}  // namespace harkwell_desktop::telemetry
