#include "page_captions.hpp"

#include <algorithm>
#include <iterator>

#include "zc_core/ids.hpp"

namespace zc_engine::session {
namespace {

// A report stands for the captions shown a little before it and until shortly after.
constexpr std::int64_t kCoveredBeforeMs = 1500;
constexpr std::int64_t kCoveredAfterMs = 500;
// How far a caption may lead the audio received.
constexpr std::int64_t kMaxLeadMs = 2000;

}  // namespace

void add_caption_report(CaptionRanges& ranges, std::int64_t at_ms) {
  const std::pair range{at_ms - kCoveredBeforeMs, at_ms + kCoveredAfterMs};
  // The list is already sorted and merged: the new stretch joins the one before it when that
  // reaches its start, and then swallows every following one that starts within it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), range);
  if (it != ranges.begin() && std::prev(it)->second >= range.first) {
    --it;
    it->second = std::max(it->second, range.second);
  } else {
    it = ranges.insert(it, range);
  }
  auto last = std::next(it);
  while (last != ranges.end() && last->first <= it->second) {
    it->second = std::max(it->second, last->second);
    ++last;
  }
  ranges.erase(std::next(it), last);
}

bool TextSourceState::update(const std::optional<zc_core::CaptionSource>& reported,
                             bool reported_active) {
  if (source == reported && active == reported_active) return false;
  source = reported;
  active = reported_active;
  return true;
}

std::int64_t caption_start_ms(std::int64_t at_ms, std::uint64_t samples_16k) {
  const auto received = static_cast<std::int64_t>(samples_16k * 1000 / 16000);
  return std::clamp<std::int64_t>(at_ms, 0, received + kMaxLeadMs);
}

zc_core::TranscriptEvent caption_event(const std::string& session_id, const msg::CaptionLine& line,
                                       std::int64_t start_ms,
                                       std::optional<std::int64_t> media_start_ms) {
  zc_core::TranscriptEvent event;
  event.id = zc_core::new_id();
  event.session_id = session_id;
  event.start_ms = start_ms;
  event.end_ms = start_ms + std::max<std::int64_t>(line.duration_ms, 1);
  event.media_start_ms = media_start_ms;
  event.revision = 1;
  event.state = "final";
  event.text = line.text;
  event.lang = line.source.lang;
  event.engine = line.source.engine_id();
  return event;
}

}  // namespace zc_engine::session
