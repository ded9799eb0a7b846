#pragma once
// The start's recovery of recordings a previous run left active: first the audio each one's writer
// left unfinished is rebuilt, then each ends with the final status its finish kept in its folder's
// status marker, else as cut short ("stopped", "app_restart"), or, when what a stop does after the
// capture was cut off with it (transcription of the rest, the final report), as "processing" for
// the start to take up (resume_processing).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zc_store/store.hpp"

namespace zc_engine {

struct Recovered {
  std::vector<std::string> ended;   // every interrupted recording, oldest first
  std::vector<std::string> resume;  // those of them left "processing", oldest first
};

// Rebuilds and indexes the unfinished archive files of every interrupted recording
// (recover_archive), calling `rebuilt` (when set) with each one's id once its folder is done; only
// then ends them in the store and deletes the markers they kept; returns their ids. A recording
// with a summary mode other than "off", archived audio and no kept final status is left
// "processing" instead of "stopped" (its failure as cut short all the same, an earlier one such as
// "app_exit" kept) and listed in `resume`: its end comes from resume_processing, and a run killed
// before that leaves it to the next start again. Nothing about
// a recording's row changes before its audio is rebuilt, so a start cut short in here (killed)
// leaves the recordings still active, and the next start recovers them again. A recording whose
// folder cannot be found (a relative stored root) or whose audio cannot be recovered is logged
// ("interrupted recording not cleaned") and ended all the same. When the store cannot take the
// change (a full disk) no row changes, the markers stay, the failure is logged ("recovery
// postponed") and none are returned: the next start ends them. `default_root` is the default
// recordings folder. Blocking.
Recovered recover_interrupted(
    zc_store::Store& store, const std::filesystem::path& default_root,
    const std::function<void(const std::string& id)>& rebuilt = {});

}  // namespace zc_engine
