// The browser tab commands: the tabs and profiles that connected extensions offer, and opening a
// tab for recording (the extension's focus request, then the key gesture in the browser).
// Arguments are moved into named locals before anything is awaited: GCC 12 mishandles
// temporaries that share a full expression with co_await.
#include <memory>
#include <optional>
#include <string>

#include "harkwell_desktop/mac/gesture.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/browser_sources_events.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/browser_sources.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using zc_local_api::browser_sources::BrowserSources;

// Exact and case-sensitive, as for the start commands: anything else is live.
zc_core::SummaryMode summary_mode(const Text& mode) {
  if (mode == "after") return zc_core::SummaryMode::kAfter;
  if (mode == "off") return zc_core::SummaryMode::kOff;
  return zc_core::SummaryMode::kLive;
}

Answer list_browser_sources(const Shared& shared, Args&) {
  // The same text the "browser-sources" events carry.
  return Answer{200, false, browser_sources_json(shared.state->browser_sources.get())};
}

boost::asio::awaitable<Answer> list_browser_profiles(Shared shared, Args) {
  std::shared_ptr<BrowserSources> hub = shared.state->browser_sources;
  auto read = [hub] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (hub) {
      for (const auto& browser : hub->profiles()) list.push_back(to_json(browser));
    }
    return list;
  };
  auto list = co_await off_main(std::move(read));
  co_return Answer::json(list);
}

boost::asio::awaitable<Answer> open_browser_source(Shared shared, Args args) {
  auto source_id = args.take<Text>("sourceId");
  const auto mode = summary_mode(args.get<Text>("mode"));
  const bool mute_playback = args.get<bool>("mutePlayback");
  auto context_project_id = args.opt<Text>("contextProjectId");
  const auto& hub = shared.state->browser_sources;
  if (!hub) throw zc_core::Error("This browser tab is no longer connected");
  // The focus request is queued before the gesture starts and stands whatever the gesture gives.
  auto bundle_id = hub->focus_with_context(source_id, mode, mute_playback, context_project_id);
  auto press = [bundle_id = std::move(bundle_id)] { return mac::gesture(bundle_id); };
  const auto result = co_await off_main(std::move(press));
  co_return Answer::json(nlohmann::json(std::string(mac::to_string(result))));
}

}  // namespace

void link_browser_commands(Bodies& bodies) {
  bodies.sync("list_browser_sources", list_browser_sources);
  bodies.async("list_browser_profiles", list_browser_profiles);
  bodies.async("open_browser_source", open_browser_source);
}

}  // namespace harkwell_desktop::main
