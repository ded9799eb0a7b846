#pragma once
// Start-up recovery of the audio of a recording that a previous run left active.
#include <filesystem>
#include <string>

#include "zc_store/store.hpp"

namespace zc_engine {

// Turns what recording `id`'s archive writer left in `dir` into indexed segments: each ".part"
// file is rebuilt from its intact frames (zc_recorder::recover_partial), and complete segment files
// the index lacks (a crash between a rename and its indexing) are indexed. Logs each recovered
// segment at info and each file left behind as a warning. Safe to run again on the same folder
// after it was cut short. Throws what the store throws.
void recover_archive(zc_store::Store& store, const std::filesystem::path& dir,
                     const std::string& id);

}  // namespace zc_engine
