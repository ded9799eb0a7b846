/*
 * Pages through one recording's transcript and searches text across recordings. A search asks the
 * store for more transcript rows than it may return, then puts each one through RecordingLookup,
 * which applies the exclusion, project and date filters and caches the outcome per recording.
 * Neighbouring lines and the speaker label are fetched only when the call needs them. Report and
 * insight hits pass through the same lookup, so the three lists share its filters and its cache.
 * Both tools refuse a hidden recording named by id before they read its text.
 */
#include "zc_mcp/transcript_tools.hpp"

#include <algorithm>
#include <unordered_map>

#include "store_reads.hpp"
#include "tool_helpers.hpp"
#include "zc_mcp/arguments.hpp"
#include "zc_mcp/queries.hpp"
#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

namespace {


// A missing label never matches, so a speaker filter drops lines without one. The needle must
// already be in lower case, as arg_lower is used to read it.
bool label_matches(const std::optional<std::string>& label, const std::string& needle_lower) {
  return label && to_lower(*label).find(needle_lower) != std::string::npos;
}

Json transcript_line(const zc_core::TranscriptEvent& e, const SpeakerNames& names) {
  return Json{{"end_ms", e.end_ms},
              {"id", e.id},
              {"lang", opt(e.lang)},
              {"speaker", opt(speaker_label(names, e.speaker))},
              {"start_ms", e.start_ms},
              {"text", e.text},
              {"timestamp", fmt_ts(e.start_ms)}};
}

// The filters of one search call and the recordings it has looked at. A recording that
// contributes nothing is remembered as none, so nothing about it is read twice.
class RecordingLookup {
 public:
  // The store and the excluded set are kept by reference and must outlive the lookup.
  // need_transcript_ is true by default, since an absent context_lines counts as 1. With
  // context_lines 0 it is true only when a speaker is given, because the hit's own line is then
  // needed to learn who spoke.
  RecordingLookup(zc_store::Store& store, const ExcludedSet& excluded, const Json& args)
      : store_(store),
        excluded_(excluded),
        project_id_(arg_text(args, "project_id")),
        dates_(DateRange::read(args)),
        need_transcript_(arg_count(args, "context_lines").value_or(1) > 0 ||
                         arg_lower(args, "speaker").has_value()) {}

  // The recording's meta data, or null when it contributes no hit to this call.
  const SessionMeta* find(const std::string& session_id) {
    if (const auto it = cache_.find(session_id); it != cache_.end())
      return it->second ? &*it->second : nullptr;
    // Elements of an unordered_map keep their address when it grows, so pointers returned by
    // earlier calls stay usable for as long as the lookup lives.
    auto& slot = cache_[session_id];
    slot = load(session_id);
    return slot ? &*slot : nullptr;
  }

 private:
  // Each test that fails ends the load, and the speaker names come last, so they are read only for
  // a recording that passes all the filters.
  std::optional<SessionMeta> load(const std::string& session_id) {
    const auto project_ids = store_read("Failed to inspect session projects: ",
                                        [&] { return session_project_ids(store_, session_id); });
    if (hidden(excluded_, project_ids)) return std::nullopt;
    if (project_id_ &&
        std::find(project_ids.begin(), project_ids.end(), *project_id_) == project_ids.end())
      return std::nullopt;
    const auto row = store_read([&] { return store_.session(session_id); });
    if (!row) return std::nullopt;
    if (!dates_.empty() && !dates_.contains(row->started_at)) return std::nullopt;
    SessionMeta meta;
    meta.display_name = recording_display_name(*row);
    meta.kind = row->kind;
    meta.started_at = row->started_at;
    meta.speakers = store_read([&] { return speaker_name_map(store_, session_id); });
    meta.needs_lines = need_transcript_;
    return meta;
  }

  zc_store::Store& store_;
  const ExcludedSet& excluded_;
  std::optional<std::string> project_id_;
  DateRange dates_;
  bool need_transcript_;
  // An empty value marks a recording that was looked at and rejected; a key that is absent marks
  // one not looked at yet.
  std::unordered_map<std::string, std::optional<SessionMeta>> cache_;
};

}  // namespace

Json format_context_line(const zc_core::TranscriptEvent& event, const SpeakerNames& names) {
  return Json{{"event_id", event.id},
              {"speaker", opt(speaker_label(names, event.speaker))},
              {"start_ms", event.start_ms},
              {"text", event.text},
              {"timestamp", fmt_ts(event.start_ms)}};
}

ToolOutcome call_get_transcript(zc_store::Store& store, const ExcludedSet& excluded,
                                const Json& args) {
  const auto id = arg_text(args, "session_id");
  if (!id) throw RpcError(kInvalidParams, "Missing required argument: session_id");
  const auto start_ms = arg_ms(args, "start_ms");
  const auto end_ms = arg_ms(args, "end_ms");
  const auto speaker = arg_lower(args, "speaker");
  const std::uint64_t offset = arg_count(args, "offset").value_or(0);
  const std::uint64_t limit = bounded_limit(arg_count(args, "limit"), 200, 500);

  const auto project_ids = store_read([&] { return session_project_ids(store, *id); });
  if (hidden(excluded, project_ids)) return Refusal{"Recording not accessible: " + *id};
  const auto row = store_read([&] { return store.session(*id); });
  if (!row) return Refusal{"Recording not found: " + *id};
  const auto names = store_read([&] { return speaker_name_map(store, *id); });
  const auto events = store_read([&] { return store.transcript(*id); });

  Json lines = Json::array();
  std::uint64_t total = 0;
  for (const auto& e : events) {
    // The two time tests keep lines that overlap the window, both ends included. With start_ms
    // 1000 and end_ms 2000, a line from 500 to 1000 and one from 2000 to 2500 stay, while one that
    // starts at 2001 is dropped.
    if (start_ms && e.end_ms < *start_ms) continue;
    if (end_ms && e.start_ms > *end_ms) continue;
    if (speaker && !label_matches(speaker_label(names, e.speaker), *speaker)) continue;
    // Here total is the line's position among the lines that passed the filters, so offset and
    // limit count matching lines, not lines of the whole transcript. The first comparison keeps
    // the unsigned subtraction from wrapping.
    if (total >= offset && total - offset < limit) lines.push_back(transcript_line(e, names));
    ++total;
  }
  const bool has_more = offset < total && offset + lines.size() < total;
  return Json{
      {"has_more", has_more}, {"limit", limit},    {"lines", std::move(lines)},
      {"offset", offset},     {"session_id", *id}, {"session_name", recording_display_name(*row)},
      {"total", total}};
}

void check_query_length(std::string_view query) {
  // The length is counted in code points, not bytes, and without the surrounding whitespace. A
  // query of exactly kMaxQueryChars characters still passes.
  if (char_count(trim_ws(query)) > kMaxQueryChars)
    throw RpcError(kInvalidParams,
                   "Query too long: use at most " + std::to_string(kMaxQueryChars) + " characters");
}

ToolOutcome call_search_transcripts(zc_store::Store& store, const ExcludedSet& excluded,
                                    const Json& args) {
  const auto query = arg_text(args, "query");
  if (!query) throw RpcError(kInvalidParams, "Missing required argument: query");
  check_query_length(*query);
  const auto session_id = arg_text(args, "session_id");
  const auto speaker = arg_lower(args, "speaker");
  const bool include_reports = arg_bool(args, "include_reports").value_or(true);
  // The cap is applied while the value is still unsigned, so a huge count becomes 5 and cannot
  // turn negative in the cast.
  const std::int64_t context_lines = static_cast<std::int64_t>(
      std::min<std::uint64_t>(arg_count(args, "context_lines").value_or(1), 5));
  const auto limit = static_cast<std::int64_t>(bounded_limit(arg_count(args, "limit"), 20, 50));

  // Without this test a hidden recording would just give empty lists, since the lookup drops its
  // hits; the refusal tells the client why.
  if (session_id) {
    const auto ids = store_read("Failed to check session access: ",
                                [&] { return session_project_ids(store, *session_id); });
    if (hidden(excluded, ids)) return Refusal{"Recording not accessible: " + *session_id};
  }
  RecordingLookup lookup(store, excluded, args);

  Json transcript_hits = Json::array();
  const auto rows = store_read("Transcript search failed: ", [&] {
    // The spare rows make up for hits dropped below: limit 20 asks for 80, limit 5 asks for 40. If
    // too many are dropped, fewer than limit hits come back.
    return store.search(*query, session_id, std::max<std::int64_t>(40, 4 * limit));
  });
  for (const auto& row : rows) {
    if (static_cast<std::int64_t>(transcript_hits.size()) >= limit) break;
    const SessionMeta* meta = lookup.find(row.session_id);
    if (!meta) continue;
    std::optional<std::string> label;
    Json before = Json::array();
    Json after = Json::array();
    if (meta->needs_lines) {
      // Only the hit's neighbourhood is read, not the whole transcript of its recording.
      const auto lines = store_read(
          [&] { return line_context(store, row.session_id, row.event_id, context_lines); });
      // When the hit's own line is not found, the hit keeps a null speaker and empty context; it
      // is still returned unless a speaker filter is set.
      if (lines.event) {
        label = speaker_label(meta->speakers, lines.event->speaker);
        for (const auto& e : lines.before) before.push_back(format_context_line(e, meta->speakers));
        for (const auto& e : lines.after) after.push_back(format_context_line(e, meta->speakers));
      }
    }
    // A speaker filter makes needs_lines true, so the label has been looked up by now. The two
    // must stay tied: without the lookup each label would be empty and this test would drop all
    // hits.
    if (speaker && !label_matches(label, *speaker)) continue;
    transcript_hits.push_back(Json{{"context_after", std::move(after)},
                                   {"context_before", std::move(before)},
                                   {"end_ms", row.end_ms},
                                   {"event_id", row.event_id},
                                   {"kind", meta->kind},
                                   {"session_id", row.session_id},
                                   {"session_name", meta->display_name},
                                   {"speaker", opt(label)},
                                   {"start_ms", row.start_ms},
                                   {"started_at", meta->started_at},
                                   {"text", row.text},
                                   {"timestamp", fmt_ts(row.start_ms)}});
  }

  Json report_hits = Json::array();
  Json insight_hits = Json::array();
  // The speaker filter is not applied to reports and insights. The limit holds for each list on
  // its own, so limit 20 can return up to 60 hits in all.
  if (include_reports) {
    const auto reports = store_read("Report search failed: ", [&] {
      return search_reports(store, *query, session_id, 2 * limit);
    });
    for (const auto& hit : reports) {
      if (static_cast<std::int64_t>(report_hits.size()) >= limit) break;
      const SessionMeta* meta = lookup.find(hit.session_id);
      if (!meta) continue;
      report_hits.push_back(Json{{"session_id", hit.session_id},
                                 {"session_name", meta->display_name},
                                 {"snippet", hit.excerpt},
                                 {"started_at", hit.started_at}});
    }
    const auto insights = store_read("Insight search failed: ", [&] {
      return search_insights(store, *query, session_id, 2 * limit);
    });
    for (const auto& hit : insights) {
      if (static_cast<std::int64_t>(insight_hits.size()) >= limit) break;
      const SessionMeta* meta = lookup.find(hit.session_id);
      if (!meta) continue;
      Json evidence = Json::array();
      for (const auto& e : hit.evidence) {
        evidence.push_back(Json{
            {"event_id", e.event_id}, {"start_ms", e.start_ms}, {"timestamp", fmt_ts(e.start_ms)}});
      }
      insight_hits.push_back(Json{{"evidence", std::move(evidence)},
                                  {"insight_id", hit.insight_id},
                                  {"kind", hit.kind},
                                  {"session_id", hit.session_id},
                                  {"session_name", meta->display_name},
                                  {"text", hit.text}});
    }
  }
  return Json{{"insight_hits", std::move(insight_hits)},
              {"query", *query},
              {"report_hits", std::move(report_hits)},
              {"transcript_hits", std::move(transcript_hits)}};
}

}  // namespace zc_mcp
