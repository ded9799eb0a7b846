#pragma once
// The `voiceprints` section: switches and thresholds of speaker attribution with voiceprints. A
// plain value of fixed size; copy and share freely.
#include <cstdint>
#include <tuple>

#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// Similarities and scores are compared as the speaker subsystem computes them; durations are in
// milliseconds. Unknown keys are ignored; missing keys take the defaults.
struct VoiceprintConfig {
  bool enabled = true;
  bool auto_create = true;
  bool after_only = false;
  float same_speaker = 0.5f;
  float merge = 0.62f;
  float named = 0.6f;
  float suggest = 0.45f;
  std::int64_t continue_ms = 1500;
  std::int64_t auto_min_turns = 3;
  std::int64_t auto_min_speech_ms = 8000;
  float sample_similarity = 0.7f;
  float match_margin = 0.1f;

  // Throws zc_core::Error with the first failing rule's message (run by Config::validate).
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = VoiceprintConfig;
    return std::tuple{field("enabled", &T::enabled),
                      field("auto_create", &T::auto_create),
                      field("after_only", &T::after_only),
                      field("same_speaker", &T::same_speaker),
                      field("merge", &T::merge),
                      field("named", &T::named),
                      field("suggest", &T::suggest),
                      field("continue_ms", &T::continue_ms),
                      field("auto_min_turns", &T::auto_min_turns),
                      field("auto_min_speech_ms", &T::auto_min_speech_ms),
                      field("sample_similarity", &T::sample_similarity),
                      field("match_margin", &T::match_margin)};
  }
  bool operator==(const VoiceprintConfig&) const = default;
};

}  // namespace zc_core::config
