#pragma once
// Routing a control of a recording to the browser extension that runs it. A recording that a
// connected extension reports is the extension's to control: the desktop only queues the control
// on that extension's channel and never waits for it. Safe from any thread (the hub's mutex only).
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zc_local_api::browser_sources {
class BrowserSources;
}

namespace harkwell_desktop {

struct AppState;

inline constexpr std::string_view kBrowserNotResponding =
    "The browser is not responding. Try again from Chrome.";

enum class TabRoute {
  not_tab_recording,  // no connected extension reports this recording; nothing was sent
  sent,               // queued to the extension's connection
  failed,             // reported, but the connection did not take it (kBrowserNotResponding)
};

// Looks the recording up in the hub, then queues {"t":"control","action":kind,"session_id",
// "tab_id"} with the payload's members to the first connection reporting it. A null hub has no
// tab recordings.
TabRoute tab_control(const zc_local_api::browser_sources::BrowserSources* hub,
                     const std::string& id, const std::string& kind, nlohmann::json payload);
TabRoute tab_control(const AppState& state, const std::string& id, const std::string& kind,
                     nlohmann::json payload);

}  // namespace harkwell_desktop
