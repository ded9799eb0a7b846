#pragma once
// The connected browser extensions' tabs as the page sees them: the list that the command
// "list_browser_sources" answers, and the task that sends the same list to the page as the UI
// event "browser-sources" whenever the registry changes, a few times a second at most.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/shell/ui_events.hpp"

namespace zc_local_api::browser_sources {
class BrowserSources;
}

namespace harkwell_desktop {

// The least time between two "browser-sources" events.
inline constexpr std::chrono::milliseconds kBrowserSourcesInterval{250};

// Every tab of every connected extension with its recording (paused and muted as the extension
// reports them), in the registry's list order, as compact JSON text: an array of the registry's
// source objects; "[]" without a registry.
std::string browser_sources_json(const zc_local_api::browser_sources::BrowserSources* hub);

// Sends browser_sources_json as "browser-sources" once at its start and then after every change
// of the registry: the first change after a quiet spell at once, the rest of a burst together at
// most once per `interval`, each time the list as it stands when the event is made, so the last
// event of a burst carries the newest state. Runs until cancelled (the runtime's stop); its
// listener goes with it.
boost::asio::awaitable<void> forward_browser_sources(
    std::shared_ptr<UiEvents> events,
    std::shared_ptr<zc_local_api::browser_sources::BrowserSources> hub,
    std::chrono::milliseconds interval = kBrowserSourcesInterval);

}  // namespace harkwell_desktop
