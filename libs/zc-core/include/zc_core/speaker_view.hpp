#pragma once
// A recording's speaker as the user sees it, with the enrolled voice offered as its match.
// Plain values; written as JSON (compact inside events, value form in command results), never read.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"

namespace zc_core {

struct SpeakerSuggestion {
  std::string profile_id;
  std::string name;
  float score = 0;

  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("profile_id", &SpeakerSuggestion::profile_id),
                      field("name", &SpeakerSuggestion::name),
                      field("score", &SpeakerSuggestion::score)};
  }
  bool operator==(const SpeakerSuggestion&) const = default;
};

struct SpeakerView {
  std::int64_t idx = 0;
  std::optional<std::string> name;
  std::optional<std::string> profile_id;
  std::optional<float> score;
  bool user_set = false;
  std::int64_t speech_ms = 0;
  std::int64_t segments = 0;
  std::optional<SpeakerSuggestion> suggestion;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;

  static constexpr auto json_fields() {
    using json::field;
    using T = SpeakerView;
    return std::tuple{field("idx", &T::idx),           field("name", &T::name),
                      field("profile_id", &T::profile_id), field("score", &T::score),
                      field("user_set", &T::user_set), field("speech_ms", &T::speech_ms),
                      field("segments", &T::segments), field("suggestion", &T::suggestion)};
  }
  bool operator==(const SpeakerView&) const = default;
};

}  // namespace zc_core
