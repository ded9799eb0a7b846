#pragma once
// The start's recovery of recordings a previous run left active: each ends with the final status
// its finish kept in its folder's status marker, else as cut short ("stopped", "app_restart").
#include <filesystem>
#include <string>
#include <vector>

#include "zc_store/store.hpp"

namespace zc_engine {

// Ends the interrupted recordings in the store and deletes the markers they kept; returns their
// ids. When the store cannot take the change (a full disk) nothing changes, the markers stay, the
// failure is logged ("recovery postponed") and none are returned: the next start ends them.
// `default_root` is the default recordings folder. Blocking.
std::vector<std::string> recover_interrupted(zc_store::Store& store,
                                             const std::filesystem::path& default_root);

}  // namespace zc_engine
