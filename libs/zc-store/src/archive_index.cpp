// The archive index, capture gaps, media-position marks and user markers of recordings.
#include <cmath>
#include <limits>

#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

namespace {

// Truncates toward zero, saturating at the range of int64 (NaN gives 0).
std::int64_t saturate_to_int64(double v) {
  // NaN has to be caught first: every comparison with NaN is false, so it would slip past both
  // limits and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, one more than int64 can hold, so >= stops every value
  // too large for the cast. The next smaller double is 2^63 - 1024, which fits.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Adds and clamps to the int64 range instead of wrapping. A sum overflows only when both operands
// have the same sign, so the sign of b alone tells which end was passed: max + 1 gives max, min +
// -1 gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

void Store::add_segment(const std::string& session_id, std::int64_t seq, std::int64_t start_ms,
                        std::int64_t end_ms, const std::string& path, std::int64_t bytes,
                        const std::string& sha256) {
  // One transaction, so that a failure never leaves a segment indexed with audio_ms behind it.
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  conn_
      ->prepare(
          "INSERT OR REPLACE INTO audio_segments (session_id, seq, start_ms, end_ms, path, bytes, "
          "sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, session_id)
      .bind(2, seq)
      .bind(3, start_ms)
      .bind(4, end_ms)
      .bind(5, path)
      .bind(6, bytes)
      .bind(7, sha256)
      .run();
  // Keeps the furthest end seen, so segments may arrive late or be indexed again: with audio_ms at
  // 60000, a segment ending at 30000 leaves it at 60000.
  conn_->prepare("UPDATE capture_sessions SET audio_ms = max(audio_ms, ?2) WHERE id = ?1")
      .bind(1, session_id)
      .bind(2, end_ms)
      .run();
  tx.commit();
}

std::vector<Segment> Store::segments(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // Declared after the lock on purpose: locals are destroyed in reverse order, so the statement
  // returns to the connection's cache while the mutex is still held. The same order matters in the
  // other readers of the store.
  auto st = conn_->prepare(
      "SELECT seq, start_ms, end_ms, path, bytes, sha256 FROM audio_segments "
      "WHERE session_id = ?1 ORDER BY seq");
  st.bind(1, session_id);
  std::vector<Segment> out;
  while (st.step())
    out.push_back(Segment{st.int64(0), st.int64(1), st.int64(2), st.text(3), st.int64(4),
                          st.text(5)});
  return out;
}

void Store::add_gap(const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
                    const std::string& cause) {
  std::lock_guard lock(mutex_);
  // OR IGNORE keeps the row already stored when a new gap clashes with it on a unique key, so
  // reporting such a gap again is harmless and raises no error.
  conn_
      ->prepare(
          "INSERT OR IGNORE INTO gaps (session_id, start_ms, end_ms, cause) "
          "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, session_id)
      .bind(2, start_ms)
      .bind(3, end_ms)
      .bind(4, cause)
      .run();
}

std::vector<Gap> Store::gaps(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(
      "SELECT start_ms, end_ms, cause FROM gaps WHERE session_id = ?1 ORDER BY start_ms");
  st.bind(1, session_id);
  std::vector<Gap> out;
  while (st.step()) out.push_back(Gap{st.int64(0), st.int64(1), st.text(2)});
  return out;
}

void Store::add_media_mark(const std::string& session_id, const MediaMark& mark) {
  std::lock_guard lock(mutex_);
  conn_
      ->prepare(
          "INSERT OR REPLACE INTO media_marks (session_id, at_ms, media_ms, paused, live, rate, "
          "video_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, session_id)
      .bind(2, mark.at_ms)
      .bind(3, mark.media_ms)
      .bind(4, mark.paused ? 1 : 0)
      .bind(5, mark.live ? 1 : 0)
      .bind(6, mark.rate)
      .bind(7, mark.video_key)
      .run();
}

std::optional<std::int64_t> Store::media_time_at(const std::string& session_id,
                                                 std::int64_t at_ms) {
  std::int64_t mark_at = 0;
  std::optional<std::int64_t> media_ms;
  bool paused = false;
  double rate = 1.0;
  {
    // The lock covers just the read; the arithmetic below works on local copies.
    std::lock_guard lock(mutex_);
    auto st = conn_->prepare(
        "SELECT at_ms, media_ms, paused, rate FROM media_marks "
        "WHERE session_id = ?1 AND at_ms <= ?2 ORDER BY at_ms DESC LIMIT 1");
    st.bind(1, session_id).bind(2, at_ms);
    if (!st.step()) return std::nullopt;
    mark_at = st.int64(0);
    media_ms = st.opt_int64(1);
    paused = st.int64(2) != 0;
    rate = st.real(3);
  }
  // The newest mark decides even when its position is unknown; an older mark with a known position
  // is not tried, as it no longer describes what the page plays.
  if (!media_ms) return std::nullopt;
  // While paused the media stands still, so the elapsed time and the rate do not count.
  if (paused) return media_ms;
  // The difference of two stored positions can exceed int64; compute it in floating point.
  const double elapsed = static_cast<double>(at_ms) - static_cast<double>(mark_at);
  return saturating_add(*media_ms, saturate_to_int64(elapsed * rate));
}

// The id is made here and returned, so the caller can refer to the marker without reading it back.
// A missing label is stored as NULL and read back by markers() as none, distinct from an empty
// one.
std::string Store::add_marker(const std::string& session_id, std::int64_t at_ms,
                              const std::optional<std::string>& label) {
  std::string id = zc_core::new_id();
  std::lock_guard lock(mutex_);
  conn_
      ->prepare(
          "INSERT INTO markers (id, session_id, at_ms, label, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, id)
      .bind(2, session_id)
      .bind(3, at_ms)
      .bind(4, label)
      .bind(5, zc_core::now_iso())
      .run();
  return id;
}

std::vector<Marker> Store::markers(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(
      "SELECT id, at_ms, label FROM markers WHERE session_id = ?1 ORDER BY at_ms");
  st.bind(1, session_id);
  std::vector<Marker> out;
  while (st.step()) out.push_back(Marker{st.text(0), st.int64(1), st.opt_text(2)});
  return out;
}

}  // namespace zc_store
