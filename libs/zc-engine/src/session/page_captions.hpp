#pragma once
// The page captions of a tab recording as its session task keeps them: the times at which
// captions were showing, the caption source the user interface was last told of, and caption
// lines turned into transcript events. Plain values owned by the session task; no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zc_core/sources.hpp"
#include "zc_core/transcript.hpp"
#include "zc_engine/session/messages.hpp"

namespace zc_engine::session {

// Sorted, non-overlapping [start_ms, end_ms) stretches during which captions were showing.
using CaptionRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Marks the time around a report that captions show at `at_ms` (1.5 s before to 0.5 s after),
// merging it with the stretches it touches or overlaps.
void add_caption_report(CaptionRanges& ranges, std::int64_t at_ms);

// The caption source in force and whether captions are showing.
struct TextSourceState {
  std::optional<zc_core::CaptionSource> source;
  bool active = false;

  // Takes a report (active only together with a source); true when it changed what the user
  // interface was told, so that the new state is to be announced.
  bool update(const std::optional<zc_core::CaptionSource>& reported, bool reported_active);
};

// Where a caption line at `at_ms` is stored: no earlier than 0 and at most 2 s ahead of the
// `samples_16k` samples of 16 kHz audio received.
std::int64_t caption_start_ms(std::int64_t at_ms, std::uint64_t samples_16k);

// The caption line as a final transcript event of its source's engine label, from `start_ms` for
// its duration (at least 1 ms).
zc_core::TranscriptEvent caption_event(const std::string& session_id, const msg::CaptionLine& line,
                                       std::int64_t start_ms,
                                       std::optional<std::int64_t> media_start_ms);

}  // namespace zc_engine::session
