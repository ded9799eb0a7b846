/*
 * Answers four tool calls with JSON built from store rows: a filtered, paged list of recordings,
 * the summary of one recording, the voice profiles and the context projects. The two recording
 * tools read a recording's project ids and test them against the excluded set before they describe
 * it. Store calls run inside store_read, which turns a failure into an RpcError, while a hidden or
 * unknown recording asked for by id comes back as a Refusal value. Both recording tools take their
 * common fields from recording_object.
 */
#include "zc_mcp/recording_tools.hpp"

#include <algorithm>

#include "store_reads.hpp"
#include "tool_helpers.hpp"
#include "zc_mcp/arguments.hpp"
#include "zc_mcp/labels.hpp"
#include "zc_mcp/queries.hpp"
#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

namespace {


// Only the haystack is folded here, so the needle must arrive in lower case: "sync" is found in
// "Weekly Sync", but a needle "Sync" would match nothing.
bool contains_lower(std::string_view haystack, const std::string& needle_lower) {
  return to_lower(haystack).find(needle_lower) != std::string::npos;
}

// The distinct speaker names of a recording in ascending byte order.
std::vector<std::string> sorted_names(const SpeakerNames& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& [idx, name] : names) out.push_back(name);
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first: Bo, Ann, Bo
  // becomes Ann, Bo, Bo and then Ann, Bo.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Json evidence_entry(const zc_core::Evidence& e) {
  return Json{{"end_ms", e.end_ms},
              {"event_id", e.event_id},
              {"start_ms", e.start_ms},
              {"timestamp", fmt_ts(e.start_ms)}};
}

}  // namespace

// A missing end time or url is written as null, so the keys are present in each object. The list
// tool adds has_report and speakers to this object; the summary tool nests it as it stands.
Json recording_object(const zc_store::SessionRow& row, const std::string& display_name,
                      const std::vector<std::string>& project_ids) {
  return Json{{"duration_ms", row.audio_ms},
              {"ended_at", opt(row.ended_at)},
              {"id", row.id},
              {"kind", row.kind},
              {"name", display_name},
              {"project_ids", project_ids},
              {"started_at", row.started_at},
              {"status", row.status},
              {"title", row.title},
              {"url", opt(row.url)}};
}

ToolOutcome call_list_recordings(zc_store::Store& store, const ExcludedSet& excluded,
                                 const Json& args) {
  const DateRange dates = DateRange::read(args);
  const auto kind = arg_text(args, "kind");
  const auto query = arg_lower(args, "query");
  const auto speaker = arg_lower(args, "speaker");
  const auto project_id = arg_text(args, "project_id");
  const std::uint64_t limit = bounded_limit(arg_count(args, "limit"), 20, 100);
  const std::uint64_t offset = arg_count(args, "offset").value_or(0);

  const auto rows =
      store_read("Failed to list sessions: ", [&] { return store.sessions(false, 5000); });
  Json page = Json::array();
  std::uint64_t total = 0;
  for (const auto& row : rows) {
    // The filters run from cheap to costly: kind and date need only the row, while the project
    // test reads the store for each row that is left.
    if (kind && row.kind != *kind) continue;
    if (!dates.empty() && !dates.contains(row.started_at)) continue;
    const auto project_ids = store_read("Failed to inspect session projects: ",
                                        [&] { return session_project_ids(store, row.id); });
    // A hidden recording is skipped before total grows, so neither the page nor the count includes
    // it.
    if (hidden(excluded, project_ids)) continue;
    if (project_id &&
        std::find(project_ids.begin(), project_ids.end(), *project_id) == project_ids.end())
      continue;
    const std::string display = recording_display_name(row);
    if (query && !contains_lower(row.title, *query) && !contains_lower(display, *query) &&
        !contains_lower(row.url.value_or(""), *query))
      continue;
    // At this point total is the number of matches accepted so far, hence this row's zero-based
    // position if it passes the speaker test too. The first comparison keeps the unsigned
    // subtraction from wrapping. With offset 20 and limit 20, positions 20 to 39 are on the page.
    const bool on_page = total >= offset && total - offset < limit;
    // Speaker names and the report are read only where they decide or show something: the
    // speaker filter needs the names of every candidate, the page needs both for its entries.
    std::vector<std::string> speakers;
    if (speaker || on_page) {
      speakers = sorted_names(
          store_read("Failed to read speakers: ", [&] { return speaker_name_map(store, row.id); }));
    }
    if (speaker && std::none_of(speakers.begin(), speakers.end(),
                                [&](const std::string& n) { return contains_lower(n, *speaker); }))
      continue;
    if (on_page) {
      Json entry = recording_object(row, display, project_ids);
      entry["has_report"] =
          store_read("Failed to read report status: ", [&] { return has_report(store, row.id); });
      entry["speakers"] = std::move(speakers);
      page.push_back(std::move(entry));
    }
    // Counting goes on after the page is full, because total covers the matches beyond it too.
    ++total;
  }
  // With limit 20 and total 45, offset 20 gives a full page and 40 < 45, so true; offset 40 gives
  // 5 entries and 45 < 45, so false. An offset at or past total gives an empty page and false.
  const bool has_more = offset < total && offset + page.size() < total;
  return Json{{"has_more", has_more},
              {"limit", limit},
              {"offset", offset},
              {"recordings", std::move(page)},
              {"total", total}};
}

ToolOutcome call_get_recording_summary(zc_store::Store& store, const ExcludedSet& excluded,
                                       const Json& args) {
  const auto id = arg_text(args, "session_id");
  if (!id) throw RpcError(kInvalidParams, "Missing required argument: session_id");
  const auto project_ids = store_read([&] { return session_project_ids(store, *id); });
  // Access is tested before the recording is looked up, so a hidden id gets this answer without
  // its row being read.
  if (hidden(excluded, project_ids)) return Refusal{"Recording not accessible: " + *id};
  const auto row = store_read([&] { return store.session(*id); });
  if (!row) return Refusal{"Recording not found: " + *id};
  const auto report = store_read([&] { return store.report(*id); });
  const auto insights = store_read([&] { return store.latest_insights(*id, false); });
  const auto markers = store_read([&] { return store.markers(*id); });
  const auto names = store_read([&] { return speaker_name_map(store, *id); });

  Json insight_list = Json::array();
  for (const auto& insight : insights) {
    if (insight.kind == "alert") continue;
    Json evidence = Json::array();
    for (const auto& e : insight.evidence) evidence.push_back(evidence_entry(e));
    insight_list.push_back(Json{{"evidence", std::move(evidence)},
                                {"key", insight.key},
                                {"kind", insight.kind},
                                {"state", insight.state},
                                {"text", insight.text}});
  }
  Json marker_list = Json::array();
  for (const auto& m : markers) {
    marker_list.push_back(Json{
        {"at_ms", m.at_ms}, {"id", m.id}, {"label", opt(m.label)}, {"timestamp", fmt_ts(m.at_ms)}});
  }
  Json speaker_list = Json::array();
  // Unlike the list tool, this keeps the speaker index with the name, so two indexes that share
  // one name stay two entries.
  for (const auto& [idx, name] : names) speaker_list.push_back(Json{{"idx", idx}, {"name", name}});
  // Stays JSON null when the recording has no report, so the key is present either way.
  Json report_value = nullptr;
  if (report) {
    report_value = Json{{"body", report->body},
                        {"created_at", report->created_at},
                        {"is_final", report->is_final},
                        {"model", opt(report->model)},
                        {"sections", Json(report->sections)}};
  }
  return Json{{"insights", std::move(insight_list)},
              {"markers", std::move(marker_list)},
              {"recording", recording_object(*row, recording_display_name(*row), project_ids)},
              {"report", std::move(report_value)},
              {"speakers", std::move(speaker_list)}};
}

ToolOutcome call_list_speakers(zc_store::Store& store) {
  const auto profiles =
      store_read("Failed to list voice profiles: ", [&] { return store.voice_profiles(); });
  Json list = Json::array();
  for (const auto& p : profiles) {
    list.push_back(Json{{"created_at", p.created_at},
                        {"id", p.id},
                        {"name", p.name},
                        {"recordings", p.recordings},
                        {"samples", p.samples},
                        {"updated_at", p.updated_at}});
  }
  return Json{{"speakers", std::move(list)}};
}

ToolOutcome call_list_context_projects(zc_store::Store& store, const ExcludedSet& excluded) {
  const auto projects =
      store_read("Failed to list context projects: ", [&] { return store.context_projects(); });
  Json list = Json::array();
  for (const auto& p : projects) {
    // The excluded set is matched against the project's own id here; in the recording tools the
    // same set hides the recordings that use such a project.
    if (excluded.count(p.id)) continue;
    const auto& prompt = p.prompt;
    list.push_back(Json{{"glossary", prompt.glossary ? Json(*prompt.glossary) : Json(nullptr)},
                        {"id", p.id},
                        {"instructions", opt(prompt.instructions)},
                        {"name", p.name},
                        {"sections", prompt.sections ? Json(*prompt.sections) : Json(nullptr)}});
  }
  return Json{{"projects", std::move(list)}};
}

}  // namespace zc_mcp
