#pragma once
// The tools "get_transcript" and "search_transcripts". Each reads the store of one call and keeps
// nothing; each throws RpcError for JSON-RPC errors and returns a value or a refusal.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/transcript.hpp"
#include "zc_mcp/access.hpp"
#include "zc_mcp/labels.hpp"
#include "zc_mcp/tool_call.hpp"

namespace zc_mcp {

// What one search call knows about a recording that may contribute hits.
struct SessionMeta {
  std::string display_name;
  std::string kind;
  std::string started_at;
  SpeakerNames speakers;
  // Whether hits read their line and its neighbours (for context lines or the speaker filter).
  bool needs_lines = false;
};

// {"event_id", "speaker", "start_ms", "text", "timestamp"}.
Json format_context_line(const zc_core::TranscriptEvent& event, const SpeakerNames& names);

// One page of a recording's current transcript, optionally filtered by time range and speaker.
ToolOutcome call_get_transcript(zc_store::Store& store, const ExcludedSet& excluded,
                                const Json& args);
// Transcript, report and insight hits across accessible recordings, each naming its recording.
ToolOutcome call_search_transcripts(zc_store::Store& store, const ExcludedSet& excluded,
                                    const Json& args);

// The longest search text, in characters after trimming. The searches turn the text into a LIKE
// pattern, which SQLite refuses beyond 50,000 bytes; a phrase to find is far shorter.
inline constexpr std::size_t kMaxQueryChars = 1000;

// Throws RpcError kInvalidParams "Query too long: use at most 1000 characters" when the trimmed
// `query` is longer than kMaxQueryChars.
void check_query_length(std::string_view query);

}  // namespace zc_mcp
