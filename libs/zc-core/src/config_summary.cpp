/*
 * Checks the user's summary settings and the tuning numbers, throwing Error with a readable limit
 * at the first check that fails. Text limits count code points, not bytes, and single-line entries
 * must pass text::is_clean_line, which refuses empty, padded or multi-line text. Nothing is
 * trimmed or corrected here.
 */
#include <algorithm>
#include <unordered_set>

#include "config_text.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/error.hpp"

namespace zc_core::config {

namespace {

// An empty list passes, while an empty string inside the list fails.
bool all_clean(const std::vector<std::string>& lines, std::size_t max) {
  return std::all_of(lines.begin(), lines.end(),
                     [&](const std::string& s) { return text::is_clean_line(s, max); });
}

bool headings_ok(const std::vector<std::string>& sections) {
  if (sections.size() > 10 || !all_clean(sections, 80)) return false;
  // The views point into `sections`, which outlives the set. Comparison is exact, so "Risks" and
  // "risks" count as two headings.
  std::unordered_set<std::string_view> seen;
  for (const auto& s : sections) {
    // "alert" is the engine's own heading for alerts; other spellings are ordinary headings.
    if (s == "alert" || !seen.insert(s).second) return false;
  }
  return true;
}

// A focus point needs a description of 1 to 200 characters, but its keyword list may be empty.
bool focus_ok(const std::vector<FocusPoint>& focus) {
  if (focus.size() > 12) return false;
  return std::all_of(focus.begin(), focus.end(), [](const FocusPoint& f) {
    return text::is_clean_line(f.description, 200) && f.keywords.size() <= 10 &&
           all_clean(f.keywords, 80);
  });
}

bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v >= lo && v <= hi;
}

}  // namespace

void LiveSummary::validate() const {
  if (!headings_ok(sections))
    throw Error("Use up to 10 unique summary headings of at most 80 characters");
  // Instructions have only a length limit: they may be empty and may contain line breaks, unlike
  // headings.
  if (text::code_points(instructions) > 2000)
    throw Error("Summary instructions are limited to 2000 characters");
  if (glossary.size() > 60 || !all_clean(glossary, 80))
    throw Error("Use up to 60 glossary terms of at most 80 characters");
  if (!focus_ok(focus)) throw Error("Use up to 12 focus points with up to 10 keywords each");
}

void SummaryTuning::validate() const {
  constexpr std::uint64_t kDay = 86400;
  if (!in_range(interval_secs, 1, kDay) || !in_range(configured_interval_secs, 1, kDay) ||
      !in_range(focus_interval_secs, 1, kDay) || !in_range(configured_timeout_secs, 1, kDay))
    throw Error("summary_tuning intervals and timeout must be 1–86400 seconds");
  // These counts have a lower bound only; zero is the value being refused.
  if (trigger_words < 1 || batch_segments < 1)
    throw Error("summary_tuning batch_segments and trigger_words must be positive");
  if (alert_cooldown_ms < 1 || response_tokens < 1)
    throw Error("summary_tuning.response_tokens and alert_cooldown_ms must be positive");
}

}  // namespace zc_core::config
