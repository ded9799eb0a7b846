#pragma once
// The readable names every tool and resource writes beside raw ids and milliseconds. Pure
// functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zc_store/session_row.hpp"

namespace zc_mcp {

// Speaker index of a recording -> display name.
using SpeakerNames = std::map<std::int64_t, std::string>;

// The user-given name trimmed when it is not blank, else the source title as stored.
std::string recording_display_name(const zc_store::SessionRow& row);

// None without an index; the mapped name; else "Speaker {index + 1}".
std::optional<std::string> speaker_label(const SpeakerNames& names,
                                         std::optional<std::int64_t> speaker);

// MM:SS below one hour, H:MM:SS from one hour on; negative times as 00:00; milliseconds dropped.
std::string fmt_ts(std::int64_t ms);

}  // namespace zc_mcp
