#pragma once
// A recording's indexed archive segments as the archive reader takes them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "zc_recorder/segment.hpp"
#include "zc_store/timeline.hpp"

namespace zc_engine {

inline std::vector<zc_recorder::SegmentInfo> segment_infos(
    const std::vector<zc_store::Segment>& rows) {
  std::vector<zc_recorder::SegmentInfo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(
        zc_recorder::SegmentInfo{r.path, r.sha256, r.seq, r.start_ms, r.end_ms,
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(r.bytes, 0))});
  }
  return out;
}

// As the archive reader decides: a segment ending at `from` may still hold samples there.
inline bool overlaps(const zc_recorder::SegmentInfo& s, std::int64_t from,
                     const std::optional<std::int64_t>& to) {
  return s.end_ms >= from && (!to || s.start_ms < *to);
}

// Milliseconds of the selection that the segments cover: the size estimate a selection is
// refused by before anything is read.
inline std::int64_t covered_ms(const std::vector<zc_recorder::SegmentInfo>& segments,
                               std::int64_t from, const std::optional<std::int64_t>& to) {
  std::int64_t total = 0;
  for (const auto& s : segments) {
    if (!overlaps(s, from, to)) continue;
    const std::int64_t a = std::max(s.start_ms, from);
    const std::int64_t b = to ? std::min(s.end_ms, *to) : s.end_ms;
    if (b > a) total += b - a;
  }
  return total;
}

}  // namespace zc_engine
