#pragma once
// A recording's indexed archive segments as the archive reader takes them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "zc_recorder/segment.hpp"
#include "zc_store/timeline.hpp"

namespace zc_engine {

inline std::vector<zc_recorder::SegmentInfo> segment_infos(const std::vector<zc_store::Segment>& rows) {
  std::vector<zc_recorder::SegmentInfo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(zc_recorder::SegmentInfo{r.path, r.sha256, r.seq, r.start_ms, r.end_ms,
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(
                                               r.bytes, 0))});
  }
  return out;
}

}  // namespace zc_engine
