// Video keys of page addresses. Markers are plain substrings, so "www." and "m." hosts match too.
#include "zc_engine/video_key.hpp"

#include "zc_core/config/text.hpp"

namespace zc_engine {
namespace {

constexpr std::string_view kWatchPage = "youtube.com/watch";
constexpr std::string_view kLivePage = "youtube.com/live/";
constexpr std::string_view kShortLink = "youtu.be/";
constexpr std::string_view kVideoPage = "bilibili.com/video/";

// The text after the first `marker` in `url` up to the next "/", "?" or "#"; none without marker.
std::optional<std::string_view> path_id(std::string_view url, std::string_view marker) {
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = url.substr(at + marker.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The "v=" query value of a watch page from `query` on: the first "?"/"&"-separated piece that
// starts with "v=", up to a "#".
std::optional<std::string_view> watch_id(std::string_view query) {
  while (true) {
    const auto end = query.find_first_of("?&");
    const auto piece = query.substr(0, end);
    if (piece.starts_with("v=")) {
      const auto id = piece.substr(2);
      return id.substr(0, id.find('#'));
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

std::string key(std::string_view platform, std::string_view id) {
  std::string out(platform);
  out += ':';
  out += id;
  return out;
}

}  // namespace

std::optional<std::string> video_key_of(std::string_view url) {
  url = zc_core::config::text::trim(url);
  if (const auto at = url.find(kWatchPage); at != std::string_view::npos) {
    // A watch page without "v=" has no key; the later rules are not tried.
    const auto id = watch_id(url.substr(at));
    return id ? std::optional(key("youtube", *id)) : std::nullopt;
  }
  for (const auto marker : {kLivePage, kShortLink})
    if (const auto id = path_id(url, marker)) return key("youtube", *id);
  if (const auto id = path_id(url, kVideoPage)) return key("bilibili", *id);
  return std::nullopt;
}

}  // namespace zc_engine
