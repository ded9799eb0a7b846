#pragma once
// How summaries are written and paced: the summary prompt (headings, instructions, glossary and
// focus points) that recordings, context projects and the settings carry, and the `summary_tuning`
// section that paces live insight rounds. Plain values; copy and share freely.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// One focus point of a prompt: what it is about and the words that hint at it.
struct FocusPoint {
  std::string description;
  std::vector<std::string> keywords;

  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("description", &FocusPoint::description),
                      field("keywords", &FocusPoint::keywords).dflt()};
  }
  bool operator==(const FocusPoint&) const = default;
};

// A summary prompt. The default (all four fields empty) is the default global prompt. Unknown keys
// are ignored on reading and dropped on writing; nothing is trimmed, sorted or deduplicated.
struct LiveSummary {
  std::vector<std::string> sections;
  std::string instructions;
  std::vector<std::string> glossary;
  std::vector<FocusPoint> focus;

  // Throws zc_core::Error with the message of the first failing group: headings, instructions,
  // glossary, focus points. Changes nothing.
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("sections", &LiveSummary::sections),
                      field("instructions", &LiveSummary::instructions),
                      field("glossary", &LiveSummary::glossary),
                      field("focus", &LiveSummary::focus)};
  }
  bool operator==(const LiveSummary&) const = default;
};

// The `summary_tuning` section: intervals, batch sizes and limits of live insight rounds. Unknown
// keys fail the read; missing keys take the defaults below.
struct SummaryTuning {
  std::uint64_t interval_secs = 45;
  std::uint64_t configured_interval_secs = 15;
  std::uint64_t focus_interval_secs = 6;
  std::uint64_t trigger_words = 400;
  std::uint64_t batch_segments = 40;
  std::uint64_t configured_timeout_secs = 25;
  std::uint64_t alert_cooldown_ms = 60000;
  std::uint64_t context_segments = 12;
  std::uint64_t context_points = 40;
  std::uint32_t response_tokens = 2000;

  // Throws zc_core::Error with the message of the first failing rule (run by Config::validate).
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr bool json_deny_unknown = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = SummaryTuning;
    return std::tuple{field("interval_secs", &T::interval_secs),
                      field("configured_interval_secs", &T::configured_interval_secs),
                      field("focus_interval_secs", &T::focus_interval_secs),
                      field("trigger_words", &T::trigger_words),
                      field("batch_segments", &T::batch_segments),
                      field("configured_timeout_secs", &T::configured_timeout_secs),
                      field("alert_cooldown_ms", &T::alert_cooldown_ms),
                      field("context_segments", &T::context_segments),
                      field("context_points", &T::context_points),
                      field("response_tokens", &T::response_tokens)};
  }
  bool operator==(const SummaryTuning&) const = default;
};

}  // namespace zc_core::config
