#pragma once
// The speech chunks of a recording's whole archive, found by reading it one segment at a time into
// one chunker (the chunks a single chunker gives over the whole audio, without holding it all).
#include <cstdint>
#include <vector>

#include "zc_core/config/vad.hpp"
#include "zc_recorder/segment.hpp"

namespace zc_engine::retry {

struct SpeechRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The speech ranges in order. Throws the archive reader's error. Blocking.
std::vector<SpeechRange> archive_speech(const std::vector<zc_recorder::SegmentInfo>& segments,
                                        const zc_core::config::VadConfig& vad);

// The end of the last segment in ms, 0 without segments.
std::int64_t archive_end_ms(const std::vector<zc_recorder::SegmentInfo>& segments);

}  // namespace zc_engine::retry
