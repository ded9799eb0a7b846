#pragma once
// The tools "list_recordings", "get_recording_summary", "list_speakers" and
// "list_context_projects". Each reads the store of one call and keeps nothing; each throws RpcError
// for JSON-RPC errors and returns a value or a refusal.
#include "zc_mcp/access.hpp"
#include "zc_mcp/tool_call.hpp"

namespace zc_mcp {

// The newest 5,000 recordings that pass the filters, paged.
ToolOutcome call_list_recordings(zc_store::Store& store, const ExcludedSet& excluded,
                                 const Json& args);
// Report, insights (no alerts), markers and speakers of one recording.
ToolOutcome call_get_recording_summary(zc_store::Store& store, const ExcludedSet& excluded,
                                       const Json& args);
// Every voice profile with its counts; no exclusion applies.
ToolOutcome call_list_speakers(zc_store::Store& store);
// Every context project that is not excluded.
ToolOutcome call_list_context_projects(zc_store::Store& store, const ExcludedSet& excluded);

// The recording fields shared by "list_recordings" entries and the summary's recording object:
// duration_ms, ended_at, id, kind, name, project_ids, started_at, status, title, url.
Json recording_object(const zc_store::SessionRow& row, const std::string& display_name,
                      const std::vector<std::string>& project_ids);

}  // namespace zc_mcp
