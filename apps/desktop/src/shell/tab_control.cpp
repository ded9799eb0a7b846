#include "harkwell_desktop/shell/tab_control.hpp"

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_local_api/browser_sources.hpp"

namespace harkwell_desktop {

TabRoute tab_control(const zc_local_api::browser_sources::BrowserSources* hub,
                     const std::string& id, const std::string& kind, nlohmann::json payload) {
  // Two steps under the hub's mutex each: a recording that ends in between fails the send.
  if (hub == nullptr || !hub->recording(id)) return TabRoute::not_tab_recording;
  const nlohmann::json extra = std::move(payload);
  return hub->control(id, kind, extra) ? TabRoute::sent : TabRoute::failed;
}

TabRoute tab_control(const AppState& state, const std::string& id, const std::string& kind,
                     nlohmann::json payload) {
  return tab_control(state.browser_sources.get(), id, kind, std::move(payload));
}

}  // namespace harkwell_desktop
