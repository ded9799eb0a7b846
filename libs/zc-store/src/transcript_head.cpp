// The start of a recording's current transcript, for previews that must not read all of it. The
// (session_id, start_ms) index gives the rows in order, so the limit stops the scan early.
#include "zc_store/store.hpp"
#include "zc_store/transcript_rows.hpp"

namespace zc_store {

namespace {

constexpr const char* kTranscriptHead =
    "SELECT t.* FROM transcript_events t "
    "WHERE t.session_id = ?1 AND t.state IN ('final','corrected') "
    "AND NOT EXISTS (SELECT 1 FROM transcript_events x "
    "WHERE x.supersedes = t.id AND x.session_id = t.session_id) "
    "ORDER BY t.start_ms, t.revision LIMIT ?2";

}  // namespace

std::vector<zc_core::TranscriptEvent> Store::transcript_head(const std::string& session_id,
                                                             std::int64_t limit) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(kTranscriptHead);
  st.bind(1, session_id).bind(2, limit);
  std::vector<zc_core::TranscriptEvent> out;
  const EventColumns cols(st);
  while (st.step()) out.push_back(event_from_row(st, cols));
  return out;
}

}  // namespace zc_store
