#pragma once
// The section writers of reports: a Markdown section of bullets stamped with the time of their
// first evidence, beside its JSON section object, and the section of a phase's focus alerts with
// its localized labels. Pure text builders, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/transcript.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_insight::live {

// The localized words of the focus-alert section, chosen by norm_lang (en for other codes).
struct AlertLabels {
  std::string_view tentative;  // "Possible"
  std::string_view confirmed;  // "Confirmed"
  std::string_view heading;    // "Focus alerts"
};
AlertLabels alert_labels(std::string_view output_lang);

// Appends "## heading", a blank line, one line "- text `[time]`" per bullet (time: fmt_ts of the
// start of its first evidence, 00:00 when missing, not an integer or negative) and a blank line
// to `markdown`, and the section {"bullets", "heading"} to `sections` (a JSON array).
void append_section(std::string& markdown, nlohmann::json& sections, std::string_view heading,
                    const nlohmann::json& bullets);

// Writes the focus-alert section of a phase when it has an alert to show: the insights of kind
// "alert" whose evidence all lies in `transcript` (one without evidence always qualifies), each
// as "label · text" (confirmed or tentative label by its state) with its evidence.
void append_alerts(std::string& markdown, nlohmann::json& sections,
                   const std::vector<zc_core::Insight>& insights, const EventIndex& transcript,
                   std::string_view output_lang);

}  // namespace zc_insight::live
