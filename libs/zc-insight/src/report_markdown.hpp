#pragma once
// The Markdown form of a report section, shared by the live and the final report. Pure.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/context.hpp"

namespace zc_insight::detail {

// Appends prefix + " " + heading, a blank line, one line "- text `[time]`" per element of
// `bullets` (text: its "text" when a string; time: fmt_ts of its first evidence's "start_ms",
// 0 when missing, not an integer or negative) and one more line feed.
void append_section_text(std::string& markdown, std::string_view prefix, std::string_view heading,
                         const nlohmann::json& bullets);

// The header line of a phase in a report of several phases: "## " + its start as fmt_ts writes it
// + " · " + its project's name or the localized global prompt label, and a blank line.
std::string phase_heading(const zc_core::context::ContextPhase& phase,
                          std::string_view output_lang);

}  // namespace zc_insight::detail
