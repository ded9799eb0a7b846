/*
 * Parses semantic versions and orders them. parse accepts an optional leading v, drops build
 * metadata and returns nothing for malformed text. compare relies on what parse has checked, above
 * all that numeric identifiers have no leading zeros.
 */
#include "harkwell_desktop/updater/version.hpp"

#include <charconv>

namespace harkwell_desktop::updater {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses "01" but takes "0"; a value beyond 64 bits gives nothing instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return !(digits(s) && s.size() > 1 && s.front() == '0');
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, as it may hold one itself: "1.2.3+a-b"
  // has no pre-release part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (plus + 1 >= text.size()) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const auto id = pre.substr(0, dot);
    if (!identifier(id)) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A dot with nothing after it, as in "1.0.0-rc.", is refused.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. With equal numbers a pre-release ranks below the release: 1.0.0-rc.1 comes
// before 1.0.0.
int Version::compare(const Version& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  if (pre.empty() || o.pre.empty())
    return pre.empty() == o.pre.empty() ? 0 : (pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const bool a_num = digits(pre[i]), b_num = digits(o.pre[i]);
    if (a_num && b_num) {
      // Without leading zeros the longer number is the larger, so "9" comes before "10" and no
      // conversion can overflow.
      if (pre[i].size() != o.pre[i].size()) return pre[i].size() < o.pre[i].size() ? -1 : 1;
      if (pre[i] != o.pre[i]) return pre[i] < o.pre[i] ? -1 : 1;
    } else if (a_num != b_num) {
      // A numeric identifier ranks below one with letters.
      return a_num ? -1 : 1;
    } else if (pre[i] != o.pre[i]) {
      return pre[i] < o.pre[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "rc" comes before "rc.1".
  if (pre.size() == o.pre.size()) return 0;
  return pre.size() < o.pre.size() ? -1 : 1;
}

}  // namespace harkwell_desktop::updater
