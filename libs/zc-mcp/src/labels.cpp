/*
 * Turns stored recording, speaker and time values into display text, falling back to a title or
 * number when no name is known.
 */
#include "zc_mcp/labels.hpp"

#include <fmt/format.h>

#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

std::string recording_display_name(const zc_store::SessionRow& row) {
  if (row.name) {
    const std::string_view trimmed = trim_ws(*row.name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return row.title;
}

std::optional<std::string> speaker_label(const SpeakerNames& names,
                                         std::optional<std::int64_t> speaker) {
  if (!speaker) return std::nullopt;
  // Stored indexes start at 0 and labels at 1, so unnamed index 0 becomes Speaker 1.
  if (const auto it = names.find(*speaker); it != names.end()) return it->second;
  // Counted in unsigned arithmetic for indexes >= 0 so that the largest one cannot overflow.
  if (*speaker >= 0) return fmt::format("Speaker {}", static_cast<std::uint64_t>(*speaker) + 1);
  return fmt::format("Speaker {}", *speaker + 1);
}

std::string fmt_ts(std::int64_t ms) {
  const std::int64_t t = ms < 0 ? 0 : ms;
  // Hours appear only from one hour on: 3599999 gives 59:59 and 3661000 gives 1:01:01.
  if (t < 3'600'000) return fmt::format("{:02}:{:02}", t / 60'000, (t / 1'000) % 60);
  return fmt::format("{}:{:02}:{:02}", t / 3'600'000, (t / 60'000) % 60, (t / 1'000) % 60);
}

}  // namespace zc_mcp
