#pragma once
// A recording's stored segment rows as the archive reader's segment list.
#include <vector>

#include "zc_recorder/segment.hpp"
#include "zc_store/store.hpp"

namespace zc_engine {

std::vector<zc_recorder::SegmentInfo> archived_segments(const std::vector<zc_store::Segment>& rows);

}  // namespace zc_engine
