#pragma once
// The settings screen for browser tabs: the extensions allowed beside the built-in one and the
// state of the native-messaging host's registration. The save goes through the engine's one
// settings path and then rewrites the browsers' manifests. Blocking (settings file, manifests);
// run them on the command thread.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"

namespace harkwell_desktop {

// {"builtinId", "extensionIds", "host"}: the built-in id, the user's saved ids in their order
// (the built-in one never among them) and the last registration (to_json of HostRegistration).
nlohmann::json browser_settings(AppState& state);

// Saves `extension_ids` (each trimmed; repeats and the built-in id dropped) as the settings'
// allowed_extension_ids, rewrites the manifests and answers browser_settings. An id that is not
// 32 letters from a to p is refused before anything is saved, with
// `Extension id "<id>" is not valid: an id is 32 letters from a to p`; a failed save with its
// message. A registration that fails after the save is reported in "host", not as a failure.
nlohmann::json save_browser_settings(AppState& state,
                                     const std::vector<std::string>& extension_ids);

}  // namespace harkwell_desktop
