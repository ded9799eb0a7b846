/*
 * Removes user names and the home folder from text and limits its length. scrub_pii() first
 * replaces the names after the two usual home roots, then the value of HOME where that lies
 * elsewhere, such as "/srv/ann". The cut comes last, so that it cannot split a path before the
 * path has been matched.
 */
#include "harkwell_desktop/telemetry/scrub.hpp"

#include <cstdlib>

#include "zc_core/config/text.hpp"

namespace harkwell_desktop::telemetry {

namespace {

constexpr std::size_t kMaxChars = 512;

// Replaces the name after each `prefix` ("/Users/") by "[user]".
std::string scrub_names(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(prefix);
    out.append("[user]");
    // The name runs to the next slash: "/home/ann/x" becomes "/home/[user]/x". Without a later
    // slash its end is unknown, and the whole rest is dropped.
    const auto slash = text.find('/', at + prefix.size());
    if (slash == std::string_view::npos) return out;
    pos = slash;
  }
  out.append(text.substr(pos));
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Replaces each whole occurrence of the home folder (not a part of a longer path) by "[home]".
std::string scrub_home(std::string text) {
  const char* env = std::getenv("HOME");
  std::string_view home = env != nullptr ? env : "";
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" alone would match in nearly any path.
  if (home.size() < 2 || home.front() != '/') return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(home, pos);
    if (at == std::string::npos) break;
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || (!is_name_char(text[at - 1]) && text[at - 1] != '/');
    const bool ends = end == text.size() || !is_name_char(text[end]);
    out.append(text, pos, at - pos);
    out.append(starts && ends ? std::string_view("[home]") : home);
    pos = end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string scrub_pii(std::string_view text) {
  std::string out = scrub_home(scrub_names(scrub_names(text, "/Users/"), "/home/"));
  // Counts code points, not bytes, so that no multi-byte character is cut in half.
  const auto kept = zc_core::config::text::first_code_points(out, kMaxChars);
  out.resize(kept.size());
  return out;
}

}  // namespace harkwell_desktop::telemetry
