/*
 * Runs the SQL lookups for reports, insights, speakers, projects and transcript context, and
 * copies the rows into plain structs. Each query runs inside store.locked, so its statement lives
 * only while the callback holds the connection. Both text searches trim the query, escape it into
 * a LIKE pattern and bind an optional session filter. Line context loads one current line first
 * and then uses its position to find the neighbours.
 */
#include "zc_mcp/queries.hpp"

#include <algorithm>
#include "zc_mcp/unicode.hpp"

#include "zc_store/context.hpp"
#include "zc_store/transcript_rows.hpp"

namespace zc_mcp {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A null ?2 switches the session filter off, so one statement serves a single recording or all of
// them. The reader takes columns by position, so their order matters.
constexpr const char* kSearchReports =
    "SELECT r.session_id, src.title, s.name, s.started_at, r.body FROM reports r "
    "JOIN capture_sessions s ON s.id = r.session_id JOIN sources src ON src.id = s.source_id "
    "WHERE lower(r.body) LIKE lower(?1) ESCAPE '\\' AND (?2 IS NULL OR r.session_id = ?2) "
    "ORDER BY s.started_at DESC LIMIT ?3";

// Only the newest revision of each insight_key can match, and the state is tested on that row. If
// revision 1 is active and revision 2 is retracted, neither is returned, so a retraction also
// hides the older text.
constexpr const char* kSearchInsights =
    "SELECT i.session_id, src.title, s.name, i.id, i.kind, i.text, i.evidence "
    "FROM insight_events i JOIN capture_sessions s ON s.id = i.session_id "
    "JOIN sources src ON src.id = s.source_id "
    "WHERE i.state != 'retracted' AND i.kind != 'alert' AND i.revision = "
    "(SELECT max(revision) FROM insight_events j "
    "WHERE j.session_id=i.session_id AND j.insight_key=i.insight_key) "
    "AND lower(i.text) LIKE lower(?1) ESCAPE '\\' AND (?2 IS NULL OR i.session_id = ?2) "
    "ORDER BY s.started_at DESC, i.created_at DESC LIMIT ?3";

// The left join keeps speakers without a voice profile; their name is null and they get a numbered
// label later.
constexpr const char* kSpeakerNames =
    "SELECT ss.idx, vp.name FROM session_speakers ss "
    "LEFT JOIN voice_profiles vp ON vp.id = ss.profile_id WHERE ss.session_id=?1 ORDER BY ss.idx";

// A line is current when it is final or corrected and no event of the same session, whatever its
// state, supersedes it. The text expects the alias t and the session in ?1.
#define ZC_CURRENT_LINE                                                                   \
  "t.session_id = ?1 AND t.state IN ('final','corrected') AND NOT EXISTS (SELECT 1 FROM " \
  "transcript_events x WHERE x.supersedes = t.id AND x.session_id = t.session_id) "

constexpr const char* kLine =
    "SELECT t.* FROM transcript_events t WHERE t.id = ?2 AND " ZC_CURRENT_LINE;
// Lines are ordered by start_ms, then revision, then id, so equal start times still have one fixed
// order. For a target at (1000, 1, b), the line (1000, 1, a) comes before it and (1000, 2, a)
// after it. Descending order makes the limit keep the nearest lines.
constexpr const char* kLinesBefore =
    "SELECT t.* FROM transcript_events t WHERE " ZC_CURRENT_LINE
    "AND (t.start_ms < ?2 OR (t.start_ms = ?2 AND (t.revision < ?3 OR "
    "(t.revision = ?3 AND t.id < ?4)))) "
    "ORDER BY t.start_ms DESC, t.revision DESC, t.id DESC LIMIT ?5";
// Uses the same three columns as kLinesBefore; if they differed, a line could land in both lists
// or in neither.
constexpr const char* kLinesAfter =
    "SELECT t.* FROM transcript_events t WHERE " ZC_CURRENT_LINE
    "AND (t.start_ms > ?2 OR (t.start_ms = ?2 AND (t.revision > ?3 OR "
    "(t.revision = ?3 AND t.id > ?4)))) "
    "ORDER BY t.start_ms, t.revision, t.id LIMIT ?5";
#undef ZC_CURRENT_LINE

// "%" + query + "%" with the LIKE wildcards and the escape character itself escaped.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    // Goes with the ESCAPE clause in both searches: without it, a query of 50% would match any
    // text containing 50.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

std::string excerpt_around(std::string_view text, std::string_view query, std::size_t width) {
  if (text.empty()) return {};
  const std::size_t n = char_count(text);
  const std::string lower_text = to_lower(text);
  const std::string lower_query = to_lower(query);
  std::size_t p = 0;
  // The match is found in lowered bytes but kept as a character position, because lowering can
  // change byte lengths. The minimum keeps it within the original text, and no match leaves the
  // excerpt at the beginning.
  if (const auto at = lower_text.find(lower_query); at != std::string::npos)
    p = std::min(char_count(std::string_view(lower_text).substr(0, at)), n);
  const std::size_t half = width / 2;
  // The window is counted in characters. With width 100, a match at 120 gives 70 to 170, while a
  // match at 30 gives 0 to 100 with no leading ellipsis.
  const std::size_t start = p > half ? p - half : 0;
  const std::size_t end = start + width;
  const std::size_t from = byte_offset(text, start);
  const std::size_t to = end >= n ? text.size() : byte_offset(text, end);
  const std::string_view window = trim_ws(text.substr(from, to - from));
  std::string out;
  out.reserve(window.size() + 2 * kEllipsis.size());
  if (p > half) out += kEllipsis;
  out += window;
  if (end < n) out += kEllipsis;
  return out;
}

std::vector<ReportHit> search_reports(zc_store::Store& store, std::string_view query,
                                      const std::optional<std::string>& session_id,
                                      std::int64_t limit) {
  const std::string_view q = trim_ws(query);
  // An empty query would become the pattern %%, which matches every body.
  if (q.empty() || limit < 1) return {};
  const std::string pattern = like_pattern(q);
  struct Row {
    ReportHit hit;
    std::string body;
  };
  std::vector<Row> rows;
  store.locked([&](zc_store::Connection& conn) {
    auto st = conn.prepare(kSearchReports);
    st.bind(1, pattern).bind(2, session_id).bind(3, limit);
    while (st.step()) {
      Row row;
      row.body = st.text(4);
      row.hit.session_id = st.text(0);
      row.hit.title = st.text(1);
      row.hit.name = st.opt_text(2);
      row.hit.started_at = st.text(3);
      rows.push_back(std::move(row));
    }
  });
  // The excerpts are cut after the lock is released; only the statement needs the connection.
  std::vector<ReportHit> hits;
  hits.reserve(rows.size());
  for (Row& row : rows) {
    row.hit.excerpt = excerpt_around(row.body, q, kExcerptWidth);
    hits.push_back(std::move(row.hit));
  }
  return hits;
}

std::vector<InsightHit> search_insights(zc_store::Store& store, std::string_view query,
                                        const std::optional<std::string>& session_id,
                                        std::int64_t limit) {
  const std::string_view q = trim_ws(query);
  if (q.empty() || limit < 1) return {};
  const std::string pattern = like_pattern(q);
  std::vector<InsightHit> hits;
  store.locked([&](zc_store::Connection& conn) {
    auto st = conn.prepare(kSearchInsights);
    st.bind(1, pattern).bind(2, session_id).bind(3, limit);
    while (st.step()) {
      InsightHit hit;
      // Evidence that cannot be parsed costs the hit its evidence but not its place in the
      // results. Other exceptions still reach the caller.
      try {
        hit.evidence = zc_core::Evidence::deserialize(st.text(6));
      } catch (const zc_core::json::ReadError&) {
        hit.evidence.clear();
      }
      hit.session_id = st.text(0);
      hit.title = st.text(1);
      hit.name = st.opt_text(2);
      hit.insight_id = st.text(3);
      hit.kind = st.text(4);
      hit.text = st.text(5);
      hits.push_back(std::move(hit));
    }
  });
  return hits;
}

SpeakerNames speaker_name_map(zc_store::Store& store, const std::string& session_id) {
  SpeakerNames names;
  store.locked([&](zc_store::Connection& conn) {
    auto st = conn.prepare(kSpeakerNames);
    st.bind(1, session_id);
    while (st.step()) {
      const std::int64_t idx = st.int64(0);
      std::string name;
      if (const auto profile = st.opt_text(1)) name = std::string(trim_ws(*profile));
      if (name.empty()) {
        // Adding one in unsigned arithmetic keeps the largest index from overflowing.
        name = idx >= 0 ? "Speaker " + std::to_string(static_cast<std::uint64_t>(idx) + 1)
                        : "Speaker " + std::to_string(idx + 1);
      }
      names.insert_or_assign(idx, std::move(name));
    }
  });
  return names;
}

std::vector<std::string> session_project_ids(zc_store::Store& store,
                                             const std::string& session_id) {
  const auto phases = store.locked(
      [&](zc_store::Connection& conn) { return zc_store::context::phases(conn, session_id); });
  std::vector<std::string> ids;
  for (const auto& phase : phases) {
    // Blank ids are skipped, but the rest are compared and stored untrimmed. Phases A, B, A give
    // A, B, in order of first appearance.
    if (!phase.project_id || trim_ws(*phase.project_id).empty()) continue;
    if (std::find(ids.begin(), ids.end(), *phase.project_id) == ids.end())
      ids.push_back(*phase.project_id);
  }
  return ids;
}

LineContext line_context(zc_store::Store& store, const std::string& session_id,
                         const std::string& event_id, std::int64_t lines) {
  LineContext out;
  store.locked([&](zc_store::Connection& conn) {
    {
      // The inner block ends this statement before the neighbour queries are prepared.
      auto st = conn.prepare(kLine);
      st.bind(1, session_id).bind(2, event_id);
      // An id that is unknown, superseded or from another session leaves the event and both lists
      // empty.
      if (!st.step()) return;
      out.event = zc_store::event_from_row(st);
    }
    // With no neighbours asked for, the line is returned alone and no zero or negative limit
    // reaches SQL.
    if (lines <= 0) return;
    const auto& e = *out.event;
    for (const bool before : {true, false}) {
      auto st = conn.prepare(before ? kLinesBefore : kLinesAfter);
      st.bind(1, session_id).bind(2, e.start_ms).bind(3, e.revision).bind(4, e.id).bind(5, lines);
      auto& list = before ? out.before : out.after;
      while (st.step()) list.push_back(zc_store::event_from_row(st));
    }
    // These rows arrive nearest first, so 900, 800 is turned into 800, 900 to read in time order.
    std::reverse(out.before.begin(), out.before.end());
  });
  return out;
}

bool has_report(zc_store::Store& store, const std::string& session_id) {
  return store.locked([&](zc_store::Connection& conn) {
    auto st = conn.prepare("SELECT 1 FROM reports WHERE session_id = ?1");
    st.bind(1, session_id);
    // One step is enough, since its result already says whether a row exists.
    return st.step();
  });
}

}  // namespace zc_mcp
