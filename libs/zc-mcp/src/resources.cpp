/*
 * Serves three kinds of resource by uri: an index of recent recordings as JSON, a recording's
 * report as markdown, and its transcript as plain text. handle_resource_read checks the uri, loads
 * the access settings, opens the store and only then picks a reader. The readers call the store
 * directly, because the whole dispatch runs inside one store_read that translates failures. A
 * missing uri, refused access or an absent recording ends in an RpcError, not in a result.
 */
#include "zc_mcp/resources.hpp"

#include "store_reads.hpp"
#include "zc_mcp/access.hpp"
#include "zc_mcp/labels.hpp"
#include "zc_mcp/queries.hpp"
#include "zc_mcp/tool_call.hpp"

namespace zc_mcp {

namespace {

constexpr std::string_view kPrefix = "harkwell://recordings/";
constexpr std::string_view kReportSuffix = "/report";
constexpr std::string_view kTranscriptSuffix = "/transcript";
// More rows are asked for than are listed, because the access test may drop some: if it drops 90
// of 100, the index has 10 entries.
constexpr std::size_t kRecentExamined = 100;
constexpr std::size_t kRecentListed = 20;

Json contents(const std::string& uri, std::string_view mime, std::string text) {
  return Json{{"contents",
               Json::array({Json{
                   {"mimeType", std::string(mime)}, {"text", std::move(text)}, {"uri", uri}}})}};
}

// The id between the prefix and `suffix`, when `uri` has that form (the id may be empty).
std::optional<std::string> id_between(std::string_view uri, std::string_view suffix) {
  if (!uri.starts_with(kPrefix) || !uri.ends_with(suffix)) return std::nullopt;
  // The prefix ends and each suffix begins with a slash, so both tests above can match the same
  // one. The prefix followed by just "report" has 28 bytes, less than 22 + 7; without this check
  // the unsigned length below would wrap and "report" would be returned as the id.
  if (uri.size() < kPrefix.size() + suffix.size()) return std::nullopt;
  return std::string(uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - suffix.size()));
}

std::string recent_index(zc_store::Store& store, const ExcludedSet& excluded) {
  const auto rows = store.sessions(false, static_cast<std::int64_t>(kRecentExamined));
  Json index = Json::array();
  for (const auto& row : rows) {
    if (index.size() >= kRecentListed) break;
    if (!session_allowed(store, excluded, row.id)) continue;
    index.push_back(Json{{"duration_ms", row.audio_ms},
                         {"id", row.id},
                         {"kind", row.kind},
                         {"name", recording_display_name(row)},
                         {"started_at", row.started_at},
                         {"status", row.status}});
  }
  return pretty(index);
}

Json read_report(zc_store::Store& store, const ExcludedSet& excluded, const std::string& uri,
                 const std::string& id) {
  // Tested before the report is read, so a recording that is not allowed gets the same message
  // whether or not it has a report.
  if (!session_allowed(store, excluded, id))
    throw RpcError(kResourceNotFound, "Resource not accessible: " + uri);
  auto report = store.report(id);
  if (!report) throw RpcError(kResourceNotFound, "Report not found for " + id);
  return contents(uri, "text/markdown", std::move(report->body));
}

Json read_transcript(zc_store::Store& store, const ExcludedSet& excluded, const std::string& uri,
                     const std::string& id) {
  if (!session_allowed(store, excluded, id))
    throw RpcError(kResourceNotFound, "Resource not accessible: " + uri);
  const auto row = store.session(id);
  if (!row) throw RpcError(kResourceNotFound, "Recording not found: " + id);
  const auto names = speaker_name_map(store, id);
  const auto events = store.transcript(id);
  std::string text = "# " + recording_display_name(*row) + "\n\n";
  for (const auto& e : events) {
    text += '[';
    text += fmt_ts(e.start_ms);
    text += "] ";
    // A line with a label reads "[time] label: text"; without one, the label and its colon are
    // left out.
    if (const auto label = speaker_label(names, e.speaker)) {
      text += *label;
      text += ": ";
    }
    text += e.text;
    text += '\n';
  }
  return contents(uri, "text/plain", std::move(text));
}

}  // namespace

Json handle_resource_read(const Json& params, const std::filesystem::path& data_dir) {
  const Json* uri_value = nullptr;
  if (params.is_object()) {
    const auto it = params.find("uri");
    if (it != params.end() && it->is_string()) uri_value = &*it;
  }
  if (!uri_value) throw RpcError(kInvalidParams, "Missing resource uri");
  const std::string& uri = uri_value->get_ref<const std::string&>();

  const McpAccess access = load_mcp_config(data_dir);
  if (!access.allowed()) throw RpcError(kInternalError, std::string(access.refusal()));
  const ExcludedSet excluded = excluded_set(access);

  const auto store = open_store(data_dir);
  if (!store) {
    // This is the text recent_index gives for an empty list, so a client needs no special case
    // when there is no store.
    if (uri == kRecentUri) return contents(uri, "application/json", "[]");
    throw RpcError(kResourceNotFound, "Resource not found: " + uri);
  }
  // Store failures reach the client as their own text.
  return store_read([&] {
    if (uri == kRecentUri) return contents(uri, "application/json", recent_index(*store, excluded));
    if (const auto id = id_between(uri, kReportSuffix))
      return read_report(*store, excluded, uri, *id);
    if (const auto id = id_between(uri, kTranscriptSuffix))
      return read_transcript(*store, excluded, uri, *id);
    throw RpcError(kResourceNotFound, "Resource not found: " + uri);
  });
}

}  // namespace zc_mcp
