// The browsers' user-data folders and the profile list of their "Local State".
#include "zc_local_api/chrome_profiles.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "zc_core/config/text.hpp"

namespace zc_local_api::chrome_profiles {

namespace fs = std::filesystem;
namespace text = zc_core::config::text;

namespace {

struct Browser {
  std::string_view bundle_id;
  // Under the configuration folder; empty for a browser with no build on this platform.
  std::string_view folder;
};

// The bundle identifiers stay the wire's values; the folders are where each browser's Linux
// build keeps its user data.
constexpr std::array<Browser, 8> kBrowsers{{
    {"com.google.chrome", "google-chrome"},
    {"com.google.chrome.beta", "google-chrome-beta"},
    {"com.google.chrome.canary", "google-chrome-canary"},
    {"com.google.chrome.for.testing", "google-chrome-for-testing"},
    {"com.microsoft.edgemac", "microsoft-edge"},
    {"com.brave.browser", "BraveSoftware/Brave-Browser"},
    {"org.chromium.chromium", "chromium"},
    {"company.thebrowser.browser", ""},
}};

constexpr std::size_t kMaxName = 64;

std::optional<fs::path> config_home() {
  // The browsers themselves take an absolute $XDG_CONFIG_HOME and ignore a relative one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / ".config";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key of "info_cache" names a folder inside the user-data folder; anything that would lead
// elsewhere when joined is not a profile.
bool plain_folder_name(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

std::optional<std::string> usable_name(const nlohmann::json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  if (text::is_blank(value)) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::json to_json(const std::optional<ChromeProfile>& profile) {
  if (!profile) return nullptr;
  return {{"dir", profile->dir}, {"name", profile->name}};
}

const std::vector<std::string_view>& known_browsers() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (const auto& b : kBrowsers) out.push_back(b.bundle_id);
    return out;
  }();
  return ids;
}

std::optional<fs::path> user_data_dir(std::optional<std::string_view> bundle_id) {
  const std::string id = ascii_lower(bundle_id.value_or("com.google.chrome"));
  if (id.empty()) return std::nullopt;
  const auto browser = std::find_if(kBrowsers.begin(), kBrowsers.end(),
                                    [&](const Browser& b) { return b.bundle_id == id; });
  if (browser == kBrowsers.end() || browser->folder.empty()) return std::nullopt;
  const auto base = config_home();
  if (!base) return std::nullopt;
  return *base / browser->folder;
}

std::optional<Profiles> read_profiles(const fs::path& user_data) {
  std::ifstream in(user_data / "Local State", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto state = nlohmann::json::parse(content, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  const auto profile = state.find("profile");
  if (profile == state.end() || !profile->is_object()) return std::nullopt;
  const auto cache = profile->find("info_cache");
  if (cache == profile->end() || !cache->is_object()) return std::nullopt;

  Profiles out;
  for (const auto& [dir, info] : cache->items()) {
    if (!plain_folder_name(dir)) continue;
    std::optional<std::string> name;
    if (info.is_object()) {
      name = usable_name(info, "name");
      if (!name) name = usable_name(info, "gaia_name");
    }
    const std::string shown = name.value_or(dir);
    out.profiles.push_back({dir, std::string(text::first_code_points(shown, kMaxName))});
  }
  // nlohmann's object keeps its keys in std::less order, which is byte order; sorted again so
  // the order does not rest on that.
  std::sort(out.profiles.begin(), out.profiles.end(),
            [](const ChromeProfile& a, const ChromeProfile& b) { return a.dir < b.dir; });
  const auto last = profile->find("last_active_profiles");
  if (last != profile->end() && last->is_array()) {
    for (const auto& e : *last) {
      if (e.is_string()) out.last_active.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool is_profile_marker(std::string_view marker) {
  if (marker.size() < 5 || marker.size() > 64 || marker.substr(0, 5) != "zcpm-") return false;
  return std::all_of(marker.begin(), marker.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_extension_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

}  // namespace zc_local_api::chrome_profiles
