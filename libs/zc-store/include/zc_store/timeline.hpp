#pragma once
// Per-recording time line records: archived audio segments, capture gaps and user markers.
// Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"

namespace zc_store {

// One archived audio segment as the archive writer indexed it.
struct Segment {
  std::int64_t seq = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256;
  bool operator==(const Segment&) const = default;
};

// A stretch of the recording in which no audio was captured, and why ("ws_gap", "backpressure",
// "source_lost": the sound server was away).
struct Gap {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string cause;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("start_ms", &Gap::start_ms), field("end_ms", &Gap::end_ms),
                      field("cause", &Gap::cause)};
  }
  bool operator==(const Gap&) const = default;
};

// A user's bookmark in a recording.
struct Marker {
  std::string id;
  std::int64_t at_ms = 0;
  std::optional<std::string> label;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("id", &Marker::id), field("at_ms", &Marker::at_ms),
                      field("label", &Marker::label)};
  }
  bool operator==(const Marker&) const = default;
};

// A media-position observation of a tab: at recording time `at_ms` the page's media stood at
// `media_ms` (none when unknown), moving at `rate` unless paused.
struct MediaMark {
  std::int64_t at_ms = 0;
  std::optional<std::int64_t> media_ms;
  bool paused = false;
  bool live = false;
  double rate = 1.0;
  std::optional<std::string> video_key;
};

}  // namespace zc_store
