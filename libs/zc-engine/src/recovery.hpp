#pragma once
// The start's recovery of recordings a previous run left active: first the audio each one's writer
// left unfinished is rebuilt, then each ends with the final status its finish kept in its folder's
// status marker, else as cut short ("stopped", "app_restart").
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zc_store/store.hpp"

namespace zc_engine {

// Rebuilds and indexes the unfinished archive files of every interrupted recording
// (recover_archive), calling `rebuilt` (when set) with each one's id once its folder is done; only
// then ends them in the store and deletes the markers they kept; returns their ids. Nothing about
// a recording's row changes before its audio is rebuilt, so a start cut short in here (killed)
// leaves the recordings still active, and the next start recovers them again. A recording whose
// folder cannot be found (a relative stored root) or whose audio cannot be recovered is logged
// ("interrupted recording not cleaned") and ended all the same. When the store cannot take the
// change (a full disk) no row changes, the markers stay, the failure is logged ("recovery
// postponed") and none are returned: the next start ends them. `default_root` is the default
// recordings folder. Blocking.
std::vector<std::string> recover_interrupted(
    zc_store::Store& store, const std::filesystem::path& default_root,
    const std::function<void(const std::string& id)>& rebuilt = {});

}  // namespace zc_engine
