// The Chromium-family browsers' desktop entries and the bundle identifiers their tabs carry.
#include <array>
#include <utility>

#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_macos::grouping {

namespace {

// Several entries may share one bundle id, so the table cannot be reversed into a single entry.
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

// The match is exact. "chromium-browser" gives "org.chromium.chromium", while an entry not in the
// table comes back unchanged.
std::string browser_bundle_id(std::string_view entry_id) {
  for (const auto& [entry, bundle] : kEntryIds) {
    if (entry == entry_id) return std::string(bundle);
  }
  return std::string(entry_id);
}

// Expects the mapped id, not the entry: "com.google.chrome" is true and "google-chrome" is false.
bool is_browser_bundle_id(std::string_view bundle_id) {
  for (const auto& [entry, bundle] : kEntryIds) {
    if (bundle == bundle_id) return true;
  }
  return false;
}

}  // namespace zc_capture_macos::grouping
