// Which browser started the host, told to the extension as its bundle identifier.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "harkwell_host/host.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace harkwell_host {

namespace grouping = zc_capture_macos::grouping;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntryIds{{
    {"chromium", "org.chromium.chromium"},
    {"chromium-browser", "org.chromium.chromium"},
    {"google-chrome", "com.google.chrome"},
    {"google-chrome-beta", "com.google.chrome.beta"},
    {"google-chrome-canary", "com.google.chrome.canary"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"brave-browser", "com.brave.browser"},
}};

}  // namespace

std::string bundle_id_for_entry(std::string_view entry_id) {
  for (const auto& [entry, bundle] : kEntryIds) {
    if (entry == entry_id) return std::string(bundle);
  }
  return std::string(entry_id);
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
