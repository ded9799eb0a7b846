// Deep links into a recording's source video, and the escaping of addresses in Markdown.
#include <algorithm>

#include "render.hpp"
#include "zc_engine/export/export.hpp"

namespace zc_engine::exports {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ids are checked against the sites' own alphabets before they go into an address, so a stored
// key can never add a path, a query key or another host.
bool valid_id(std::string_view id, bool allow_dash_underscore) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return is_alnum(c) || (allow_dash_underscore && (c == '-' || c == '_'));
  });
}

void append_hex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Every byte outside the unreserved set percent-encoded.
std::string encode_value(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> video_link(const std::optional<std::string>& video_key,
                                      bool has_media_time, std::int64_t media_ms) {
  if (!video_key || !has_media_time) return std::nullopt;
  const auto colon = video_key->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view key(*video_key);
  const auto site = key.substr(0, colon);
  const auto id = key.substr(colon + 1);
  const auto seconds = std::to_string(std::max<std::int64_t>(media_ms, 0) / 1000);
  if (site == "youtube" && valid_id(id, true)) {
    return "https://www.youtube.com/watch?v=" + encode_value(id) + "&t=" + seconds + "s";
  }
  if (site == "bilibili" && valid_id(id, false)) {
    return "https://www.bilibili.com/video/" + encode_value(id) + "?t=" + seconds;
  }
  return std::nullopt;
}

std::string encode_autolink(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    if (c == '<' || c == '>' || c == ' ') {
      append_hex(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zc_engine::exports
