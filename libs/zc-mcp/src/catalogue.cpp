/*
 * Builds the fixed JSON descriptions that tell a client which tools, resources and resource
 * templates exist. Each tool is written as rows of Property; property_schema turns a row into a
 * JSON Schema fragment, and tool wraps the fragments with the name, description and annotations.
 * No state is kept, so each call builds the same value afresh. The ranges, defaults and required
 * lists are statements to the client and are not enforced here.
 */
#include "zc_mcp/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zc_mcp {

namespace {

// The two forms named in these texts are the ones DateRange::read can parse, so a change to either
// side needs the other.
constexpr const char* kDateFrom = "Start date/time (YYYY-MM-DD or RFC3339)";
constexpr const char* kDateTo = "End date/time (YYYY-MM-DD or RFC3339)";

// One argument of a tool. The rows use designated initializers, which must follow declaration
// order, so moving a field here breaks the tables below. Optional fields left out add no key to
// the schema.
struct Property {
  const char* name;
  const char* type;
  const char* description = nullptr;
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
  Json dflt{};  // null: no default
  std::vector<const char*> choices{};
};

Json property_schema(const Property& p) {
  Json s = Json::object();
  // Only null means no default, so 0 and false are still written, as with the default of 0 for
  // offset.
  if (!p.dflt.is_null()) s["default"] = p.dflt;
  if (p.description) s["description"] = p.description;
  // An empty enum would permit no value at all, so the key is left out when there are no choices.
  if (!p.choices.empty()) s["enum"] = p.choices;
  // These tests ask whether a bound is present, not whether it is non-zero, so a minimum of 0 is
  // kept.
  if (p.maximum) s["maximum"] = *p.maximum;
  if (p.minimum) s["minimum"] = *p.minimum;
  s["type"] = p.type;
  return s;
}

Json tool(const char* name, const char* description, std::initializer_list<Property> properties,
          std::initializer_list<const char*> required = {}) {
  // Starting from an explicit object gives a tool without arguments an empty properties object; a
  // default Json would be null.
  Json props = Json::object();
  // Rows are keyed by name, so a repeated name would replace the earlier row without an error.
  for (const Property& p : properties) props[p.name] = property_schema(p);
  Json schema{{"properties", std::move(props)}, {"type", "object"}};
  if (required.size() > 0)
    schema["required"] = std::vector<std::string>(required.begin(), required.end());
  // These hints are the same for every tool built here. A tool that changes data could not use
  // this helper until they became parameters.
  return Json{{"annotations",
               Json{{"destructiveHint", false}, {"idempotentHint", true}, {"readOnlyHint", true}}},
              {"description", description},
              {"inputSchema", std::move(schema)},
              {"name", name}};
}

}  // namespace

// Clients build their calls from the names and types given here, while dispatch hands params on
// without consulting this list. Changes must therefore be made in the handler behind tools/call as
// well.
Json tool_definitions() {
  Json tools = Json::array();
  tools.push_back(tool(
      "list_recordings",
      "List Harkwell recordings with optional filters for date range, source kind (mac_app, "
      "chromium_tab, mic), title/URL query, speaker name, or context project.",
      {
          {.name = "from", .type = "string", .description = kDateFrom},
          {.name = "kind", .type = "string", .choices = {"mac_app", "chromium_tab", "mic"}},
          {.name = "limit", .type = "integer", .minimum = 1, .maximum = 100, .dflt = 20},
          {.name = "offset", .type = "integer", .minimum = 0, .dflt = 0},
          {.name = "project_id", .type = "string", .description = "Filter by context project ID"},
          {.name = "query",
           .type = "string",
           .description = "Filter by recording name, source title, or URL"},
          {.name = "speaker", .type = "string", .description = "Filter by speaker name"},
          {.name = "to", .type = "string", .description = kDateTo},
      }));
  // The report and insight searches return no hits for a blank query, which is why a call without
  // one has little to offer.
  tools.push_back(tool(
      "search_transcripts",
      "Full-text search across Harkwell recording transcripts, and optionally saved reports and "
      "extracted insights. Returns source-attributed hits with timestamps, speaker names, and "
      "surrounding context lines.",
      {
          {.name = "context_lines", .type = "integer", .minimum = 0, .maximum = 5, .dflt = 1},
          {.name = "from", .type = "string", .description = kDateFrom},
          {.name = "include_reports",
           .type = "boolean",
           .description = "Also search reports and insights",
           .dflt = true},
          {.name = "limit", .type = "integer", .minimum = 1, .maximum = 50, .dflt = 20},
          {.name = "project_id",
           .type = "string",
           .description = "Restrict search to recordings in this context project"},
          {.name = "query",
           .type = "string",
           .description = "Search query text (supports CJK and English)"},
          {.name = "session_id",
           .type = "string",
           .description = "Restrict search to a single recording ID"},
          {.name = "speaker",
           .type = "string",
           .description = "Filter transcript hits by speaker name"},
          {.name = "to", .type = "string", .description = kDateTo},
      },
      {"query"}));
  tools.push_back(tool(
      "get_recording_summary",
      "Get the summary report, confirmed insights (decisions, actions, questions, key points with "
      "evidence timestamps), markers, and speakers for one recording.",
      {
          {.name = "session_id",
           .type = "string",
           .description = "Recording ID from list_recordings or search_transcripts"},
      },
      {"session_id"}));
  // A client pages by adding limit to offset: with the default of 200, pages start at 0, 200 and
  // 400. The time range selects by overlap, so a line from 900 to 1500 ms belongs to the range
  // 1000 to 2000.
  tools.push_back(
      tool("get_transcript",
           "Fetch paginated transcript lines for one recording, optionally filtered by millisecond "
           "time range or speaker name.",
           {
               {.name = "end_ms",
                .type = "integer",
                .description = "Include lines starting at or before this offset (ms)"},
               {.name = "limit", .type = "integer", .minimum = 1, .maximum = 500, .dflt = 200},
               {.name = "offset", .type = "integer", .minimum = 0, .dflt = 0},
               {.name = "session_id", .type = "string", .description = "Recording ID"},
               {.name = "speaker", .type = "string", .description = "Filter lines by speaker name"},
               {.name = "start_ms",
                .type = "integer",
                .description = "Include lines ending at or after this offset (ms)"},
           },
           {"session_id"}));
  tools.push_back(tool("list_speakers",
                       "List saved voiceprint speaker profiles and how many recordings each "
                       "speaker appears in.",
                       {}));
  tools.push_back(tool("list_context_projects",
                       "List available Harkwell context projects, including their glossary terms "
                       "and summary section headings.",
                       {}));
  return tools;
}

Json resource_definitions() {
  // The count of 20 is plain text, so it must be kept in step by hand with the code that serves
  // this URI.
  return Json::array(
      {Json{{"description", "Metadata index of the 20 most recent Harkwell recordings."},
            {"mimeType", "application/json"},
            {"name", "Recent recordings"},
            {"uri", "harkwell://recordings/recent"}}});
}

Json resource_templates() {
  // Templates are listed apart from resources because {id} must be replaced by a recording ID
  // before they can be read.
  return Json::array(
      {Json{{"description", "Markdown summary report for a specific recording ID."},
            {"mimeType", "text/markdown"},
            {"name", "Recording summary report"},
            {"uriTemplate", "harkwell://recordings/{id}/report"}},
       Json{{"description",
             "Timestamped transcript with speaker labels for a specific recording ID."},
            {"mimeType", "text/plain"},
            {"name", "Recording transcript"},
            {"uriTemplate", "harkwell://recordings/{id}/transcript"}}});
}

}  // namespace zc_mcp
