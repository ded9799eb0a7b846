#pragma once
// The stable key of the video a web page shows, as stored with a recording's source: "youtube:{}"
// or "bilibili:{}" with the platform's video id. A pure function.
#include <optional>
#include <string>
#include <string_view>

namespace zc_engine {

// The video key of a page address (surrounding white space ignored), or none when the address is
// no video page of a known platform. An id is taken as the address spells it, even when empty.
std::optional<std::string> video_key_of(std::string_view url);

}  // namespace zc_engine
