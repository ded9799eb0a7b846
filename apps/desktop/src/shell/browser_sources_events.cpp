#include "harkwell_desktop/shell/browser_sources_events.hpp"

#include <nlohmann/json.hpp>

#include "zc_core/json/writer.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop {

std::string browser_sources_json(const zc_local_api::browser_sources::BrowserSources* hub) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (hub) {
    for (const auto& source : hub->list()) list.push_back(to_json(source));
  }
  return zc_core::json::dump_compact(list);
}

boost::asio::awaitable<void> forward_browser_sources(
    std::shared_ptr<UiEvents> events,
    std::shared_ptr<zc_local_api::browser_sources::BrowserSources> hub,
    std::chrono::milliseconds interval) {
  // The listener runs on a control channel's thread: it only stores a wake-up, which also keeps
  // the changes of one pause together.
  auto changed = std::make_shared<zc_runtime::Notify>();
  const auto subscription = hub->on_change([changed] { changed->notify_one(); });
  // The list as it stands first: what changed before the listener was in place is in it.
  changed->notify_one();
  for (;;) {
    co_await changed->notified();
    events->emit("browser-sources", browser_sources_json(hub.get()));
    co_await zc_runtime::sleep(interval);
  }
}

}  // namespace harkwell_desktop
