#pragma once
// The store's segment rows of a recording as the archive reader takes them.
#include <vector>

#include "zc_recorder/segment.hpp"
#include "zc_store/timeline.hpp"

namespace zc_engine {

// Field by field, in the rows' order; a negative size counts as 0.
std::vector<zc_recorder::SegmentInfo> archived_segments(const std::vector<zc_store::Segment>& rows);

}  // namespace zc_engine
