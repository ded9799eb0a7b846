#pragma once
// A recording's stored report and the reader of stored insight revisions. Plain values.
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {

class Statement;

// The one report of a recording. `context_stale` is computed when read: the recording's context
// changed after the report was built.
struct Report {
  std::string session_id;
  std::string body;
  zc_core::json::Value sections;
  bool is_final = false;
  std::optional<std::string> model;
  std::string created_at;
  bool context_stale = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = Report;
    return std::tuple{field("session_id", &T::session_id), field("body", &T::body),
                      field("sections", &T::sections),     field("is_final", &T::is_final),
                      field("model", &T::model),           field("created_at", &T::created_at),
                      field("context_stale", &T::context_stale)};
  }
  bool operator==(const Report&) const = default;
};

// Reads the current row of a statement over `insight_events` columns. An evidence text that does
// not parse reads as an empty list; never throws on well-typed rows.
zc_core::Insight insight_from_row(const Statement& row);

}  // namespace zc_store
