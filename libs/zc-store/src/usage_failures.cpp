// The usage ledger and the queue of failed transcription ranges.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "unicode_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

namespace {

constexpr std::size_t kMaxErrorChars = 300;

// The queue in its order, read through the view so that only entries of existing recordings show,
// but without the view's "archived" column: that column sums overlapping segments in a subquery per
// entry, which dominates a pass over a long queue. Whether an entry is archived is decided below
// from its recording's segments, read once per recording. The queue's index answers the order
// from its own pages; entries of one millisecond and start come in the index's order and are put
// back in the order they were queued (`entry_order`) afterwards, which is cheaper than letting
// SQLite sort every run of equal keys.
constexpr const char* kFailures =
    "SELECT session_id, start_ms, end_ms, pass, attempts, last_error, created_at, entry_order "
    "FROM asr_recovery_ranges WHERE ?1 IS NULL OR session_id = ?1 ORDER BY created_at, start_ms";

constexpr const char* kRecordingSegments =
    "SELECT start_ms, end_ms FROM audio_segments WHERE session_id = ?1 ORDER BY start_ms";

// The archive segments of the recordings met in the queue, each recording's in start order, with
// the furthest end reached so far, so that the segments that may overlap a range are found by
// binary search even if some segment ever overlapped another.
class ArchiveCoverage {
 public:
  explicit ArchiveCoverage(Connection& conn) : conn_(conn) {}

  // The view's rule: the parts of the recording's segments that overlap [start, end) add up to at
  // least its length.
  bool archived(std::string_view session_id, std::int64_t start, std::int64_t end) {
    const auto [first, last] = segments_of(session_id);
    auto it = std::partition_point(first, last, [&](const Segment& s) { return s.reach <= start; });
    std::int64_t covered = 0;
    for (; it != last && it->start < end; ++it)
      if (it->end > start) covered += std::min(it->end, end) - std::max(it->start, start);
    return covered >= end - start;
  }

 private:
  struct Segment {
    std::int64_t start;
    std::int64_t end;
    std::int64_t reach;  // the largest end of this and the earlier segments
  };
  using Iter = std::vector<Segment>::const_iterator;

  std::pair<Iter, Iter> segments_of(std::string_view session_id) {
    // Entries of one recording mostly come in runs: look up only when the recording changes.
    if (!span_ || session_id != current_) {
      current_.assign(session_id);
      auto [it, added] = spans_.try_emplace(current_);
      if (added) it->second = load(current_);
      span_ = it->second;
    }
    return {segments_.cbegin() + span_->first, segments_.cbegin() + span_->second};
  }

  std::pair<std::size_t, std::size_t> load(const std::string& session_id) {
    const std::size_t first = segments_.size();
    auto st = conn_.prepare(kRecordingSegments);
    st.bind(1, session_id);
    std::int64_t reach = std::numeric_limits<std::int64_t>::min();
    while (st.step()) {
      const std::int64_t start = st.int64(0), end = st.int64(1);
      reach = std::max(reach, end);
      segments_.push_back({start, end, reach});
    }
    return {first, segments_.size()};
  }

  Connection& conn_;
  std::vector<Segment> segments_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> spans_;
  std::string current_;
  std::optional<std::pair<std::size_t, std::size_t>> span_;
};

// Moves the last entry back past the entries of the same time and start queued after it, so that
// entries of equal keys (adjacent, as the queue is ordered by them) follow the order of `queued`,
// the position each was queued at; `queued` is permuted alongside. Called after each entry read,
// while its text is still in the cache.
void order_last_tie_as_queued(std::vector<AsrFailure>& entries, std::vector<std::int64_t>& queued) {
  for (std::size_t j = entries.size() - 1;
       j > 0 && entries[j - 1].start_ms == entries[j].start_ms && queued[j - 1] > queued[j] &&
       entries[j - 1].created_at == entries[j].created_at;
       --j) {
    std::swap(entries[j - 1], entries[j]);
    std::swap(queued[j - 1], queued[j]);
  }
}

}  // namespace

void Store::add_usage(const std::optional<std::string>& session_id, const std::string& provider,
                      const std::string& unit, double qty, double usd) {
  const std::string at = zc_core::now_iso();
  std::lock_guard lock(mutex_);
  conn_
      ->prepare(
          "INSERT INTO usage_ledger (id, session_id, provider, unit, qty, usd, at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, zc_core::new_id())
      .bind(2, session_id)
      .bind(3, provider)
      .bind(4, unit)
      .bind(5, qty)
      .bind(6, usd)
      .bind(7, at)
      .run();
  if (spent_today_ && spent_today_->first == at.substr(0, 10)) spent_today_->second += usd;
}

double Store::spent_today() {
  const std::string day = zc_core::now_iso().substr(0, 10);
  std::lock_guard lock(mutex_);
  if (spent_today_ && spent_today_->first == day) return spent_today_->second;
  // The day's entries are the times that begin with its date: exactly the texts from the date up
  // to (not including) the date with its last character raised by one, a range the index on the
  // time answers without reading the rest of the ledger.
  std::string after = day;
  ++after.back();
  auto st =
      conn_->prepare("SELECT COALESCE(sum(usd), 0.0) FROM usage_ledger WHERE at >= ?1 AND at < ?2");
  st.bind(1, day).bind(2, after);
  st.step();
  const double spent = st.real(0);
  if (!readonly_) spent_today_.emplace(day, spent);
  return spent;
}

void Store::add_asr_failure(const std::string& session_id, std::int64_t start_ms,
                            std::int64_t end_ms, const std::string& pass, std::string_view error) {
  const std::string_view cut = text::prefix_chars(error, kMaxErrorChars);
  std::lock_guard lock(mutex_);
  conn_
      ->prepare(
          "INSERT INTO asr_failures (session_id, start_ms, end_ms, pass, attempts, last_error, "
          "created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6) "
          "ON CONFLICT(session_id, start_ms, pass) DO UPDATE SET attempts = attempts + 1, "
          "last_error = excluded.last_error, end_ms = max(end_ms, excluded.end_ms)")
      .bind(1, session_id)
      .bind(2, start_ms)
      .bind(3, end_ms)
      .bind(4, pass)
      .bind(5, cut)
      .bind(6, zc_core::now_iso())
      .run();
}

void Store::delete_asr_failure(const std::string& session_id, std::int64_t start_ms,
                               const std::string& pass) {
  std::lock_guard lock(mutex_);
  conn_->prepare("DELETE FROM asr_failures WHERE session_id = ?1 AND start_ms = ?2 AND pass = ?3")
      .bind(1, session_id)
      .bind(2, start_ms)
      .bind(3, pass)
      .run();
}

std::vector<AsrFailure> Store::failure_ranges(const std::optional<std::string>& session_id,
                                              bool archived_only,
                                              const std::function<bool(std::string_view)>& skip) {
  std::lock_guard lock(mutex_);
  // The segment reads run while the queue's statement is open, so both see one snapshot.
  auto st = conn_->prepare(kFailures);
  st.bind(1, session_id);
  ArchiveCoverage coverage(*conn_);
  std::vector<AsrFailure> out;
  std::vector<std::int64_t> queued;
  while (st.step()) {
    const std::string_view id = st.text_view(0);
    if (skip && skip(id)) continue;
    const std::int64_t start = st.int64(1), end = st.int64(2);
    if (archived_only && !coverage.archived(id, start, end)) continue;
    out.push_back(AsrFailure{std::string(id), start, end, st.text(3), st.int64(4), st.opt_text(5),
                             st.text(6)});
    queued.push_back(st.int64(7));
    order_last_tie_as_queued(out, queued);
  }
  return out;
}

std::vector<AsrFailure> Store::archived_asr_failures(
    const std::optional<std::string>& session_id,
    const std::function<bool(std::string_view)>& skip) {
  return failure_ranges(session_id, true, skip);
}

std::map<std::string, AsrFailureCounts> Store::asr_recovery_summary(
    const std::optional<std::string>& session_id) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(
      "SELECT session_id, count(*), COALESCE(sum(end_ms - start_ms), 0), "
      "COALESCE(sum(finished AND NOT archived), 0) FROM asr_recovery_ranges "
      "WHERE (?1 IS NULL OR session_id = ?1) GROUP BY session_id");
  st.bind(1, session_id);
  std::map<std::string, AsrFailureCounts> out;
  while (st.step()) out[st.text(0)] = AsrFailureCounts{st.int64(1), st.int64(2), st.int64(3)};
  return out;
}

}  // namespace zc_store
