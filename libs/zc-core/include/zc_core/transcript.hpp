#pragma once
// What a recording produces as text: transcript revisions and live insights with the transcript
// spans they cite. Records are never edited in place; each change is a new revision. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"

namespace zc_core {

// One revision of one transcript segment; times in milliseconds from the recording's start.
struct TranscriptEvent {
  std::string id;
  std::string session_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::int64_t> media_start_ms;
  std::int64_t revision = 0;
  std::string state;
  std::optional<std::string> supersedes;
  std::string text;
  std::optional<std::string> lang;
  std::string engine;
  std::optional<std::int64_t> speaker;  // left out of JSON, not null, when absent

  // Appends the compact JSON object to `out`.
  void serialize(std::string& out) const;
  // The value form: a generic object with its keys in ascending order.
  nlohmann::json to_value() const;
  TranscriptEvent clone() const { return *this; }

  static constexpr auto json_fields() {
    using json::field;
    using T = TranscriptEvent;
    return std::tuple{field("id", &T::id),
                      field("session_id", &T::session_id),
                      field("start_ms", &T::start_ms),
                      field("end_ms", &T::end_ms),
                      field("media_start_ms", &T::media_start_ms),
                      field("revision", &T::revision),
                      field("state", &T::state),
                      field("supersedes", &T::supersedes),
                      field("text", &T::text),
                      field("lang", &T::lang),
                      field("engine", &T::engine),
                      field("speaker", &T::speaker).omit_none()};
  }
  bool operator==(const TranscriptEvent&) const = default;
};

// A span of the transcript that an insight cites.
struct Evidence {
  std::string event_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  // The compact JSON array of a list, as the store keeps it.
  static void serialize(const std::vector<Evidence>& list, std::string& out);
  // Reads such an array back (objects or three-element arrays). Throws json::ReadError on
  // anything else, including a repeated key or trailing text; no partial list is returned.
  static std::vector<Evidence> deserialize(std::string_view text);

  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("event_id", &Evidence::event_id),
                      field("start_ms", &Evidence::start_ms), field("end_ms", &Evidence::end_ms)};
  }
  bool operator==(const Evidence&) const = default;
};

// One revision of one live insight, identified across revisions by its key.
struct Insight {
  std::string id;
  std::string session_id;
  std::string key;
  std::int64_t revision = 0;
  std::string kind;
  std::string state;
  std::string text;
  std::vector<Evidence> evidence;
  std::string created_at;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  Insight clone() const { return *this; }

  static constexpr auto json_fields() {
    using json::field;
    using T = Insight;
    return std::tuple{field("id", &T::id),         field("session_id", &T::session_id),
                      field("key", &T::key),       field("revision", &T::revision),
                      field("kind", &T::kind),     field("state", &T::state),
                      field("text", &T::text),     field("evidence", &T::evidence),
                      field("created_at", &T::created_at)};
  }
  bool operator==(const Insight&) const = default;
};

}  // namespace zc_core
