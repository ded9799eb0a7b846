/*
 * Parses semantic versions strictly and orders them. parse() cuts off the build metadata, then the
 * pre-release, and splits the remaining core into three numbers; malformed text ends in an
 * exception from invalid(). The comparison goes through the parts from major to build and stops at
 * the first difference. Unlike precedence in the SemVer standard, build metadata counts here.
 */
#include "zc_engine/speakers/updates_version.hpp"

#include <algorithm>
#include <charconv>

#include "zc_core/error.hpp"

namespace zc_engine::speakers::updates {
namespace {

[[noreturn]] void invalid(const std::string& what) {
  throw zc_core::Error("Invalid semantic version: " + what);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t number(std::string_view s, const char* name) {
  if (s.empty()) invalid(std::string("empty ") + name + " version");
  if (!all_digits(s)) invalid(std::string(name) + " version is not a number");
  if (s.size() > 1 && s.front() == '0')
    invalid(std::string("leading zero in ") + name + " version");
  std::uint64_t value = 0;
  // After the digit check only overflow can fail here: 18446744073709551616, one past the largest
  // 64-bit value, is reported as too large.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size())
    invalid(std::string(name) + " version is too large");
  return value;
}

// With numeric_rule set, an all-digit identifier may not start with a zero unless it is just 0:
// rc.01 is refused, rc.0 and rc.0a pass. Build metadata is read without the rule.
std::vector<std::string> identifiers(std::string_view s, const char* name, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Also catches leading, doubled and trailing dots: "a." leaves an empty rest for the second
    // round.
    if (id.empty()) invalid(std::string("empty ") + name + " identifier");
    const bool ok = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!ok) invalid(std::string("invalid character in ") + name);
    if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id))
      invalid(std::string("leading zero in ") + name + " identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numbers compare by value (as texts: no leading zeros, or equal length after them) and rank
// below words; words compare by bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    const auto strip = [](const std::string& s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
    };
    const std::string_view x = strip(a);
    const std::string_view y = strip(b);
    // Without leading zeros the longer text is the larger number, so 10 beats 9 and no identifier
    // is too long to compare. Zero strips to an empty text and ranks lowest.
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing identifier decides; when one list is the start of the other, the longer
// ranks higher, so alpha comes before alpha.1.
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The plus is cut first because build metadata may contain hyphens: 1.2.3-rc.1+a-b gives build
  // a-b, pre-release rc and 1, core 1.2.3.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = identifiers(core.substr(plus + 1), "build metadata", false);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = identifiers(core.substr(dash + 1), "pre-release", true);
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  if (first == std::string_view::npos) invalid("expected major.minor.patch");
  const auto second = core.find('.', first + 1);
  if (second == std::string_view::npos) invalid("expected major.minor.patch");
  v.major = number(core.substr(0, first), "major");
  v.minor = number(core.substr(first + 1, second - first - 1), "minor");
  v.patch = number(core.substr(second + 1), "patch");
  return v;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 comes before 1.0.0.
  if (pre.empty() != other.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(pre, other.pre); c != 0) return c;
  // The reverse of the pre-release rule: 1.0.0 comes before 1.0.0+1.
  if (build.empty() != other.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(build, other.build);
}

}  // namespace zc_engine::speakers::updates
