// Which browser started the host, told to the extension as its bundle identifier.
#include <unistd.h>

#include <cstdlib>

#include "harkwell_host/host.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace harkwell_host {

namespace grouping = zc_capture_macos::grouping;

std::string bundle_id_for_entry(std::string_view entry_id) {
  return grouping::browser_bundle_id(entry_id);
}

std::optional<std::string> browser_bundle_id() {
  // Debian's chromium runs from a launcher script that its desktop entry names; the browser
  // binary itself belongs to no entry, so the process tree alone does not find it.
  if (const char* wrapper = std::getenv("CHROME_WRAPPER"); wrapper != nullptr && *wrapper) {
    if (const auto bundle = grouping::outermost_app(wrapper)) {
      if (const auto id = grouping::bundle_info(*bundle).bundle_id) return bundle_id_for_entry(*id);
    }
  }
  const auto identity = grouping::identify(static_cast<std::int32_t>(::getppid()));
  if (!identity.bundle_id) return std::nullopt;
  return bundle_id_for_entry(*identity.bundle_id);
}

nlohmann::json with_browser(nlohmann::json reply, const std::optional<std::string>& browser) {
  if (reply.is_object()) {
    reply["browser_bundle_id"] = browser ? nlohmann::json(*browser) : nlohmann::json(nullptr);
  }
  return reply;
}

}  // namespace harkwell_host
