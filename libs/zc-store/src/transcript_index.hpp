#pragma once
// Writing transcript revisions together with their full-text rows, on a locked connection inside
// the caller's transaction.
#include <string>

#include "zc_core/transcript.hpp"

namespace zc_store {
class Connection;
}

namespace zc_store::index {

// Inserts the revision (and its full-text row when final or corrected) and removes the full-text
// rows of the event it supersedes.
void insert_event(Connection& conn, const zc_core::TranscriptEvent& event, const std::string& pass);
// Removes the full-text rows of one event of the recording.
void remove_event(Connection& conn, const std::string& session_id, const std::string& event_id);
// Removes the full-text rows of every event of the recording.
void remove_session(Connection& conn, const std::string& session_id);

}  // namespace zc_store::index
