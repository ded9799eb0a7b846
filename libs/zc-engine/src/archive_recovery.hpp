#pragma once
// Start-up recovery of the audio of a recording that a previous run left active.
#include <string>

namespace zc_engine {

class Engine;

// Turns what the recording's archive writer left into indexed segments: each ".part" file is
// rebuilt from its intact frames (zc_recorder::recover_partial), and complete segment files the
// index lacks (a crash between a rename and its indexing) are indexed. Logs each recovered
// segment at info and each file left behind as a warning. Throws what Engine::session_dir and the
// store throw.
void recover_archive(Engine& engine, const std::string& id);

}  // namespace zc_engine
