#pragma once
// The store reads that only the MCP server makes: report and insight searches, the speaker names
// and context projects of a recording, and the excerpt of a report around a match. Each query runs
// under the store's lock on its read-only connection and throws the store's error
// (zc_store::SqliteError, or json::ReadError for a damaged phase); none writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/transcript.hpp"
#include "zc_mcp/labels.hpp"
#include "zc_store/store.hpp"

namespace zc_mcp {

// One report that contains the query.
struct ReportHit {
  std::string session_id;
  std::string title;
  std::optional<std::string> name;
  std::string started_at;
  std::string excerpt;  // excerpt_around(body, query, 180)
};

// The latest revision of one insight that contains the query.
struct InsightHit {
  std::string session_id;
  std::string title;
  std::optional<std::string> name;
  std::string insight_id;
  std::string kind;
  std::string text;
  std::vector<zc_core::Evidence> evidence;  // empty when the stored text does not parse
};

inline constexpr std::size_t kExcerptWidth = 180;

// A window of at most `width` characters of `text` around the first match of `query` (found with
// full Unicode lower-casing), trimmed, with "…" on each side where the text was cut. Pure; never
// fails.
std::string excerpt_around(std::string_view text, std::string_view query, std::size_t width);

// Reports whose body contains the trimmed query (ASCII letters without regard to case), newest
// recording first, at most `limit`. Empty without a statement for a blank query or limit < 1.
std::vector<ReportHit> search_reports(zc_store::Store& store, std::string_view query,
                                      const std::optional<std::string>& session_id,
                                      std::int64_t limit);

// The latest revision of each insight key, unless retracted or an alert, whose text contains the
// trimmed query; newest recording first, then newest insight. Same guards as search_reports.
std::vector<InsightHit> search_insights(zc_store::Store& store, std::string_view query,
                                        const std::optional<std::string>& session_id,
                                        std::int64_t limit);

// One entry per speaker row of the recording: the trimmed voice-profile name, else
// "Speaker {idx + 1}".
SpeakerNames speaker_name_map(zc_store::Store& store, const std::string& session_id);

// The distinct non-blank project ids of the recording's context phases, as stored, in order of
// first use. Empty for a recording without phases or an unknown id.
std::vector<std::string> session_project_ids(zc_store::Store& store, const std::string& session_id);

// A line of the current transcript with up to `lines` current lines on each side, in transcript
// order (start, then revision, then id). `event` is none when the id is not a current line of the
// recording; the lists are then empty.
struct LineContext {
  std::optional<zc_core::TranscriptEvent> event;
  std::vector<zc_core::TranscriptEvent> before;
  std::vector<zc_core::TranscriptEvent> after;
};
LineContext line_context(zc_store::Store& store, const std::string& session_id,
                         const std::string& event_id, std::int64_t lines);

// Whether the recording has a stored report (without reading it).
bool has_report(zc_store::Store& store, const std::string& session_id);

}  // namespace zc_mcp
