// Transcript revisions, their full-text index and search.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "transcript_index.hpp"
#include "unicode_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

namespace {

// The current transcript is the final and corrected events of the recording that no event of the
// same recording supersedes, by start and revision. Asking SQLite for exactly that costs a lookup
// in the supersedes index per event, as much again as reading the rows, and a sort that copies
// every row for the revision. transcript_locked() walks the recording's rows once instead, in the
// order of the (session_id, start_ms) index with ties by rowid, noting the ids they supersede; the
// few events that share a start are put in revision order afterwards, keeping that order among
// equals, which is the order the statement gives.
constexpr const char* kRecordingEvents =
    "SELECT id, start_ms, end_ms, media_start_ms, revision, state, supersedes, text, lang, engine, "
    "speaker FROM transcript_events WHERE session_id = ?1 ORDER BY start_ms, rowid";
constexpr const char* kRecordingEventCount =
    "SELECT count(*) FROM transcript_events WHERE session_id = ?1";

// An id named by some event's supersedes, at superseded_bytes[at, at + size).
struct Superseded {
  std::size_t hash;
  std::size_t at;
  std::size_t size;
};

// How many events of the current transcript each speaker has.
constexpr const char* kSpeakerStretches =
    "SELECT t.speaker, COUNT(*) FROM transcript_events t "
    "WHERE t.session_id = ?1 AND t.state IN ('final','corrected') AND t.speaker IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM transcript_events x "
    "WHERE x.supersedes = t.id AND x.session_id = t.session_id) "
    "GROUP BY t.speaker";

// The live events a re-transcription of [start, end) replaces: final or partial, not written by
// the "after" pass, overlapping the range, and not superseded by any event.
constexpr const char* kRangeEvents =
    "SELECT t.* FROM transcript_events t "
    "WHERE t.session_id = ?1 AND t.state IN ('final','partial') AND t.pass != 'after' "
    "AND t.start_ms < ?3 AND t.end_ms > ?2 "
    "AND NOT EXISTS (SELECT 1 FROM transcript_events x WHERE x.supersedes = t.id)";

#define ZC_HIT_COLUMNS "SELECT t.session_id, src.title, t.id, t.start_ms, t.end_ms, t.text "
#define ZC_HIT_JOINS                                           \
  "FROM transcript_events t "                                  \
  "JOIN capture_sessions s ON s.id = t.session_id "            \
  "JOIN sources src ON src.id = s.source_id "
#define ZC_CURRENT_FILTER                                      \
  "t.state IN ('final','corrected') AND NOT EXISTS (SELECT 1 " \
  "FROM transcript_events x WHERE x.supersedes = t.id AND x.session_id = t.session_id) "

constexpr const char* kSearchLike = ZC_HIT_COLUMNS ZC_HIT_JOINS
    "WHERE t.text LIKE ?1 ESCAPE '\\' AND " ZC_CURRENT_FILTER
    "ORDER BY t.session_id, t.start_ms LIMIT ?3";
constexpr const char* kSearchLikeIn = ZC_HIT_COLUMNS ZC_HIT_JOINS
    "WHERE t.session_id = ?2 AND t.text LIKE ?1 ESCAPE '\\' AND " ZC_CURRENT_FILTER
    "ORDER BY t.session_id, t.start_ms LIMIT ?3";
constexpr const char* kSearchFts = ZC_HIT_COLUMNS ZC_HIT_JOINS
    "WHERE t.id IN (SELECT event_id FROM transcript_fts WHERE transcript_fts MATCH ?1) "
    "ORDER BY t.session_id, t.start_ms LIMIT ?3";
constexpr const char* kSearchFtsIn = ZC_HIT_COLUMNS ZC_HIT_JOINS
    "WHERE t.session_id = ?2 AND t.id IN (SELECT event_id FROM transcript_fts "
    "WHERE transcript_fts MATCH ?1 AND session_id = ?2) "
    "ORDER BY t.session_id, t.start_ms LIMIT ?3";

// A full-text query that matches at least this many rows is answered by walking the transcripts in
// result order instead of collecting and sorting every match (see search()).
constexpr std::int64_t kDenseMatches = 2000;

constexpr const char* kFtsProbe =
    "SELECT count(*) FROM (SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH ?1 "
    "LIMIT ?2)";
constexpr const char* kFtsProbeIn =
    "SELECT count(*) FROM (SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH ?1 "
    "AND session_id = ?3 LIMIT ?2)";

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string like_pattern(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string fts_phrase(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<zc_core::TranscriptEvent> range_events(Connection& conn, const std::string& session_id,
                                                   std::int64_t start_ms, std::int64_t end_ms) {
  auto st = conn.prepare(kRangeEvents);
  st.bind(1, session_id).bind(2, start_ms).bind(3, end_ms);
  std::vector<zc_core::TranscriptEvent> out;
  const EventColumns cols(st);
  while (st.step()) out.push_back(event_from_row(st, cols));
  return out;
}

}  // namespace

namespace index {

void remove_event(Connection& conn, const std::string& session_id, const std::string& event_id) {
  std::vector<std::int64_t> rowids;
  {
    auto st = conn.prepare("SELECT id FROM transcript_fts_content WHERE c1 = ?1 AND c2 = ?2");
    st.bind(1, event_id).bind(2, session_id);
    while (st.step()) rowids.push_back(st.int64(0));
  }
  for (std::int64_t rowid : rowids)
    conn.prepare("DELETE FROM transcript_fts WHERE rowid = ?1").bind(1, rowid).run();
}

void remove_session(Connection& conn, const std::string& session_id) {
  std::vector<std::int64_t> rowids;
  {
    auto st = conn.prepare(
        "SELECT c.id FROM transcript_events t JOIN transcript_fts_content c ON c.c1 = t.id "
        "WHERE t.session_id = ?1 AND c.c2 = ?1");
    st.bind(1, session_id);
    while (st.step()) rowids.push_back(st.int64(0));
  }
  for (std::int64_t rowid : rowids)
    conn.prepare("DELETE FROM transcript_fts WHERE rowid = ?1").bind(1, rowid).run();
}

void insert_event(Connection& conn, const zc_core::TranscriptEvent& e, const std::string& pass) {
  conn.prepare(
          "INSERT INTO transcript_events (id, session_id, start_ms, end_ms, media_start_ms, "
          "revision, state, supersedes, text, lang, engine, pass, speaker) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
      .bind(1, e.id)
      .bind(2, e.session_id)
      .bind(3, e.start_ms)
      .bind(4, e.end_ms)
      .bind(5, e.media_start_ms)
      .bind(6, e.revision)
      .bind(7, e.state)
      .bind(8, e.supersedes)
      .bind(9, e.text)
      .bind(10, e.lang)
      .bind(11, e.engine)
      .bind(12, pass)
      .bind(13, e.speaker)
      .run();
  if (e.state == "final" || e.state == "corrected")
    conn.prepare("INSERT INTO transcript_fts (text, event_id, session_id) VALUES (?1, ?2, ?3)")
        .bind(1, e.text)
        .bind(2, e.id)
        .bind(3, e.session_id)
        .run();
  if (e.supersedes) remove_event(conn, e.session_id, *e.supersedes);
}

}  // namespace index

EventColumns::EventColumns(const Statement& row)
    : id(row.column_index("id")),
      session_id(row.column_index("session_id")),
      start_ms(row.column_index("start_ms")),
      end_ms(row.column_index("end_ms")),
      media_start_ms(row.column_index("media_start_ms")),
      revision(row.column_index("revision")),
      state(row.column_index("state")),
      supersedes(row.column_index("supersedes")),
      text(row.column_index("text")),
      lang(row.column_index("lang")),
      engine(row.column_index("engine")),
      speaker(row.column_index("speaker")) {}

zc_core::TranscriptEvent event_from_row(const Statement& row, const EventColumns& c) {
  zc_core::TranscriptEvent e;
  e.id = row.text(c.id);
  e.session_id = row.text(c.session_id);
  e.start_ms = row.int64(c.start_ms);
  e.end_ms = row.int64(c.end_ms);
  e.media_start_ms = row.opt_int64(c.media_start_ms);
  e.revision = row.int64(c.revision);
  e.state = row.text(c.state);
  e.supersedes = row.opt_text(c.supersedes);
  e.text = row.text(c.text);
  e.lang = row.opt_text(c.lang);
  e.engine = row.text(c.engine);
  e.speaker = row.opt_int64(c.speaker);
  return e;
}

zc_core::TranscriptEvent event_from_row(const Statement& row) {
  return event_from_row(row, EventColumns(row));
}

void Store::insert_transcript(const zc_core::TranscriptEvent& event, const std::string& pass) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  index::insert_event(*conn_, event, pass);
  tx.commit();
}

std::vector<std::string> Store::supersede_range(const std::string& session_id,
                                                std::int64_t start_ms, std::int64_t end_ms) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (auto& e : range_events(*conn_, session_id, start_ms, end_ms)) ids.push_back(std::move(e.id));
  return ids;
}

std::vector<zc_core::TranscriptEvent> Store::replace_range(
    const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
    std::vector<zc_core::TranscriptEvent> replacements, const std::string& pass) {
  std::vector<std::string> retraction_ids;
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  const auto old = range_events(*conn_, session_id, start_ms, end_ms);
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    if (i < old.size())
      replacements[i].supersedes = old[i].id;
    else if (!old.empty())
      replacements[i].supersedes = old.front().id;
    else
      replacements[i].supersedes.reset();
    index::insert_event(*conn_, replacements[i], pass);
  }
  // Old events without a replacement of their own would otherwise stay current next to the new
  // text; a retraction supersedes each of them.
  for (std::size_t i = replacements.size(); i < old.size(); ++i) {
    zc_core::TranscriptEvent r = old[i];
    r.id = zc_core::new_id();
    r.revision = old[i].revision + 1;
    r.state = "retracted";
    r.supersedes = old[i].id;
    index::insert_event(*conn_, r, pass);
  }
  tx.commit();
  return replacements;
}

void Store::clear_transcript(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  index::remove_session(*conn_, session_id);
  for (const char* sql : {"DELETE FROM transcript_events WHERE session_id = ?1",
                          "DELETE FROM insight_events WHERE session_id = ?1",
                          "DELETE FROM reports WHERE session_id = ?1",
                          "DELETE FROM asr_failures WHERE session_id = ?1",
                          "DELETE FROM session_speakers WHERE session_id = ?1",
                          "DELETE FROM voice_turns WHERE session_id = ?1"})
    conn_->prepare(sql).bind(1, session_id).run();
  tx.commit();
}

std::vector<zc_core::TranscriptEvent> Store::transcript_locked(Connection& conn,
                                                               const std::string& session_id) {
  enum Column { kId, kStart, kEnd, kMediaStart, kRevision, kState, kSupersedes, kText, kLang,
                kEngine, kSpeaker };
  std::vector<zc_core::TranscriptEvent> out;
  {
    // Counting walks the recording's index entries only; growing the answer instead would move
    // every event a dozen times and fault in fresh pages at each step.
    auto count = conn.prepare(kRecordingEventCount);
    count.bind(1, session_id);
    if (count.step())
      out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count.int64(0), 0)));
  }
  // The ids that events of the recording supersede, by hash: copied into one buffer, not one
  // string each.
  std::string superseded_bytes;
  std::vector<Superseded> superseded;
  auto st = conn.prepare(kRecordingEvents);
  st.bind(1, session_id);
  while (st.step()) {
    const std::string_view supersedes = st.text_view(kSupersedes);
    const bool has_supersedes = !st.is_null(kSupersedes);
    if (has_supersedes) {
      superseded.push_back({std::hash<std::string_view>{}(supersedes), superseded_bytes.size(),
                            supersedes.size()});
      superseded_bytes += supersedes;
    }
    const std::string_view state = st.text_view(kState);
    if (state != "final" && state != "corrected") continue;
    // Decoded in place: each event is built once, where it stays.
    zc_core::TranscriptEvent& e = out.emplace_back();
    e.id = st.text_view(kId);
    e.session_id = session_id;  // equal to the column, which the WHERE compares byte for byte
    e.start_ms = st.int64(kStart);
    e.end_ms = st.int64(kEnd);
    if (!st.is_null(kMediaStart)) e.media_start_ms = st.int64(kMediaStart);
    e.revision = st.int64(kRevision);
    e.state = state;
    if (has_supersedes) e.supersedes.emplace(supersedes);
    e.text = st.text_view(kText);
    if (!st.is_null(kLang)) e.lang.emplace(st.text_view(kLang));
    e.engine = st.text_view(kEngine);
    if (!st.is_null(kSpeaker)) e.speaker = st.int64(kSpeaker);
  }
  const auto by_start_and_revision = [](const zc_core::TranscriptEvent& a,
                                        const zc_core::TranscriptEvent& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.revision < b.revision;
  };
  if (!std::is_sorted(out.begin(), out.end(), by_start_and_revision))
    std::stable_sort(out.begin(), out.end(), by_start_and_revision);
  if (superseded.empty()) return out;
  std::sort(superseded.begin(), superseded.end(),
            [](const Superseded& a, const Superseded& b) { return a.hash < b.hash; });
  const auto is_superseded = [&](const zc_core::TranscriptEvent& e) {
    const std::size_t hash = std::hash<std::string_view>{}(e.id);
    auto it = std::lower_bound(superseded.begin(), superseded.end(), hash,
                               [](const Superseded& a, std::size_t h) { return a.hash < h; });
    for (; it != superseded.end() && it->hash == hash; ++it)
      if (std::string_view(superseded_bytes).substr(it->at, it->size) == e.id) return true;
    return false;
  };
  std::erase_if(out, is_superseded);
  return out;
}

std::vector<zc_core::TranscriptEvent> Store::transcript(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return transcript_locked(*conn_, session_id);
}

std::map<std::int64_t, std::int64_t> Store::speaker_stretches(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(kSpeakerStretches);
  st.bind(1, session_id);
  std::map<std::int64_t, std::int64_t> out;
  while (st.step()) out[st.int64(0)] = st.int64(1);
  return out;
}

std::vector<zc_core::TranscriptEvent> Store::events_by_ids(const std::string& session_id,
                                                           const std::vector<std::string>& ids) {
  auto events = transcript(session_id);
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<zc_core::TranscriptEvent> out;
  for (auto& e : events)
    if (wanted.count(e.id)) out.push_back(std::move(e));
  return out;
}

std::vector<SearchHit> Store::search(std::string_view query,
                                     const std::optional<std::string>& session_id,
                                     std::int64_t limit) {
  const std::string_view q = text::trim(query);
  if (q.empty()) return {};
  const bool short_query = text::char_count(q) < 3;
  std::lock_guard lock(mutex_);
  bool use_like = short_query;
  if (!short_query && is_ascii(q)) {
    // Collecting every match of a frequent phrase and sorting it costs time in proportion to the
    // matches (seconds for a word in half of a million events). For an ASCII phrase, an event
    // matches the trigram index when its text contains the phrase up to ASCII case, which is what
    // LIKE tests (the only difference: the few non-ASCII letters whose case fold is ASCII, such as
    // the Kelvin sign, match the index but not LIKE); walking the current events in (recording, start) order then stops at
    // the limit after a few rows. Rare phrases keep the index, whose few matches sort quickly.
    auto probe = conn_->prepare(session_id ? kFtsProbeIn : kFtsProbe);
    probe.bind(1, fts_phrase(q)).bind(2, kDenseMatches);
    if (session_id) probe.bind(3, *session_id);
    probe.step();
    use_like = probe.int64(0) >= kDenseMatches;
  }
  const std::string pattern = use_like ? like_pattern(q) : fts_phrase(q);
  const char* sql = use_like ? (session_id ? kSearchLikeIn : kSearchLike)
                             : (session_id ? kSearchFtsIn : kSearchFts);
  auto st = conn_->prepare(sql);
  st.bind(1, pattern).bind(3, limit);
  if (session_id) st.bind(2, *session_id);
  std::vector<SearchHit> hits;
  while (st.step())
    hits.push_back(
        SearchHit{st.text(0), st.text(1), st.text(2), st.int64(3), st.int64(4), st.text(5)});
  return hits;
}

}  // namespace zc_store
