#pragma once
// Names of segment files: "<index>.flac" once complete, "<index>.flac.part" while written, the
// index at least six ASCII digits. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zc_recorder {

inline constexpr std::string_view kPartSuffix = ".part";

// "000012.flac" or "000012.flac.part" (valid UTF-8, at least six digits before the suffix).
bool is_segment_name(std::string_view name);

// The index of a segment file name with the given suffix (".flac" or ".flac.part"); none for any
// other name or an index too large for int64.
std::optional<std::int64_t> segment_index(std::string_view name, std::string_view suffix);

}  // namespace zc_recorder
