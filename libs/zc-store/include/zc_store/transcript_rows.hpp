#pragma once
// Transcript search results and the reader of stored transcript revisions. Plain values.
#include <cstdint>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {

class Statement;

// One transcript event that matched a search, with the title of its recording's source.
struct SearchHit {
  std::string session_id;
  std::string session_title;
  std::string event_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = SearchHit;
    return std::tuple{field("session_id", &T::session_id), field("session_title", &T::session_title),
                      field("event_id", &T::event_id),     field("start_ms", &T::start_ms),
                      field("end_ms", &T::end_ms),         field("text", &T::text)};
  }
  bool operator==(const SearchHit&) const = default;
};

// Reads the current row of a statement over `transcript_events` columns (the pass is not part of
// the event). Never fails on well-typed rows; throws zc_core::Error when a column is missing.
zc_core::TranscriptEvent event_from_row(const Statement& row);

// The positions of the event columns in a statement's result, found once by name for reading many
// rows; throws zc_core::Error when a column is missing.
struct EventColumns {
  explicit EventColumns(const Statement& row);
  int id, session_id, start_ms, end_ms, media_start_ms, revision, state, supersedes, text, lang,
      engine, speaker;
};
zc_core::TranscriptEvent event_from_row(const Statement& row, const EventColumns& columns);

}  // namespace zc_store
