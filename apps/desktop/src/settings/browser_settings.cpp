#include "harkwell_desktop/settings/browser_settings.hpp"

#include <algorithm>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/native_host.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/chrome_profiles.hpp"

namespace harkwell_desktop {

namespace {

// The user's ids as the screen lists them: settings written before the built-in id was kept out
// of them may still hold it.
std::vector<std::string> saved_ids(const zc_core::config::Config& settings) {
  std::vector<std::string> ids;
  for (const auto& id : settings.allowed_extension_ids) {
    if (id == kExtensionId || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

nlohmann::json browser_settings(AppState& state) {
  HostRegistration host;
  if (state.native_host) {
    host = state.native_host->last();
  } else {
    host.reason = "this run does not register the browser host";
  }
  return {{"builtinId", kExtensionId},
          {"extensionIds", saved_ids(state.engine->config())},
          {"host", to_json(host)}};
}

nlohmann::json save_browser_settings(AppState& state,
                                     const std::vector<std::string>& extension_ids) {
  std::vector<std::string> ids;
  for (const auto& typed : extension_ids) {
    const std::string id(zc_core::config::text::trim(typed));
    if (!zc_local_api::chrome_profiles::is_extension_id(id))
      throw zc_core::Error("Extension id \"" + id +
                           "\" is not valid: an id is 32 letters from a to p");
    if (id == kExtensionId || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  try {
    state.engine->update_config([&](zc_core::config::Config& c) { c.allowed_extension_ids = ids; });
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
  // The manifests follow the saved list; the local API reads it from the settings by itself.
  if (state.native_host) state.native_host->update(state.engine->config());
  return browser_settings(state);
}

}  // namespace harkwell_desktop
