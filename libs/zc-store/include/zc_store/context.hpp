#pragma once
// Context phases of a recording on a connection whose store lock the caller already holds, and the
// rule that ties insights to phases. The functions run no transaction of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "zc_core/context.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {
class Connection;
}

namespace zc_store::context {

// The recording's stored phases ordered by start; empty for a recording without phases or an
// unknown id. Throws SqliteError, or json::ReadError when a stored phase does not parse.
std::vector<zc_core::context::ContextPhase> phases(Connection& conn, const std::string& session_id);

// Stores the phase, replacing the recording's phase with the same start. Throws SqliteError (also
// the foreign-key error for an unknown recording).
void insert_phase(Connection& conn, const std::string& session_id,
                  const zc_core::context::ContextPhase& phase);

// The recording's context revision: its highest phase revision, 0 without phases.
std::int64_t revision(Connection& conn, const std::string& session_id);

// Whether the insight was made for this phase: a key "context:<revision>:..." (optionally behind
// "alert:") belongs to the phase of that revision; any other key only to an unedited first phase
// (start 0, revision below 2).
bool within_phase(const zc_core::Insight& insight, const zc_core::context::ContextPhase& phase);

}  // namespace zc_store::context
