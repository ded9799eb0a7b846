#pragma once
// A recording joined with its capture source, as listed to the user interface, the local API and
// the MCP server. Plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"

namespace zc_store {

class Statement;

struct SessionRow {
  std::string id;
  std::string source_id;
  std::string kind;
  std::string title;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> capture_source_id;
  std::optional<std::string> url;
  std::optional<std::string> video_key;
  std::optional<std::string> group_id;
  std::optional<std::string> track_role;
  std::string status;
  std::string summary_mode;
  std::optional<std::string> lang;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> failure;
  std::int64_t audio_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::optional<std::string> name;
  bool name_auto = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = SessionRow;
    return std::tuple{field("id", &T::id),
                      field("source_id", &T::source_id),
                      field("kind", &T::kind),
                      field("title", &T::title),
                      field("app_bundle_id", &T::app_bundle_id),
                      field("capture_source_id", &T::capture_source_id),
                      field("url", &T::url),
                      field("video_key", &T::video_key),
                      field("group_id", &T::group_id),
                      field("track_role", &T::track_role),
                      field("status", &T::status),
                      field("summary_mode", &T::summary_mode),
                      field("lang", &T::lang),
                      field("started_at", &T::started_at),
                      field("ended_at", &T::ended_at),
                      field("failure", &T::failure),
                      field("audio_ms", &T::audio_ms),
                      field("sample_rate", &T::sample_rate),
                      field("bits_per_sample", &T::bits_per_sample),
                      field("name", &T::name),
                      field("name_auto", &T::name_auto)};
  }
  bool operator==(const SessionRow&) const = default;
};

// Reads the current row of a statement that selects the recording's columns together with the
// source's kind, title, app_bundle_id, capture_source_id, canonical_url and video_key. Throws
// zc_core::Error when sample_rate or bits_per_sample do not fit their types.
SessionRow session_from_row(const Statement& row);

}  // namespace zc_store
