#pragma once
// ApiState: what every request of the local API sees (the engine, this start's token, the event
// stream's tickets and the browser source hub). A cheap copy, made per request: each member is
// shared and safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zc_engine {
class Engine;
}

namespace zc_local_api {

namespace browser_sources {
class BrowserSources;
}

using Instant = std::chrono::steady_clock::time_point;
using InstantSource = std::function<Instant()>;

// The single-use tickets that open the event stream by its address alone. A ticket lives 60 s
// from its issue or until it is redeemed. Expired tickets go at every issue and redemption, and
// at most kMaxWaiting wait at once (a new one pushes out the oldest), so tickets nobody redeems
// cannot pile up. Thread-safe; the lock is never held across a suspension.
class TicketTable {
 public:
  static constexpr std::size_t kMaxWaiting = 1024;
  static constexpr std::chrono::seconds kLifetime{60};

  // `now` gives the monotonic instant; the steady clock when empty.
  explicit TicketTable(InstantSource now = {});
  TicketTable(const TicketTable&) = delete;
  TicketTable& operator=(const TicketTable&) = delete;

  void issue(std::string ticket);
  // Whether `ticket` was waiting and alive; it is gone afterwards either way.
  bool take(std::string_view ticket);
  std::size_t size() const;

 private:
  void purge_locked(Instant now);

  InstantSource now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Instant> issued_;
  // Issue order; entries whose ticket was redeemed are skipped when they come up.
  std::deque<std::pair<Instant, std::string>> order_;
};

// The browser source hub's times. Tests shorten them; nothing a client sends reaches them.
struct HubTimes {
  // A control channel without an accepted snapshot or update for this long ends.
  std::chrono::milliseconds control_idle{45000};
  // One message to the extension may take this long to write.
  std::chrono::milliseconds control_send{3000};
  // A quiet ingest channel asks the engine whether its recording still runs this often.
  std::chrono::milliseconds ingest_check{30000};
  // Ingest pacing: at most kFramesPerWindow frames per window; at most one acknowledgement per
  // ack period.
  std::chrono::milliseconds pacing_window{1000};
  std::chrono::milliseconds ack_period{1000};
};

// Start settings that tests change; the defaults are the desktop's.
struct ApiOptions {
  HubTimes hub;
  // Measurement only: called with each ingest frame's handling time (reading, the engine's call
  // and the acknowledgement rule, not the pacing sleep) and the instant it was handed on.
  std::function<void(Instant, std::chrono::nanoseconds)> ingest_probe;
  // The ticket table's clock.
  InstantSource clock;
  // Quiet time on an event stream after which a keep-alive goes out.
  std::chrono::milliseconds keep_alive{15000};
  // The product's own browser extension, allowed beside the settings' allowed_extension_ids
  // (see runtime::allowed_extension_ids); empty: only the settings' ids.
  std::string builtin_extension_id;
};

struct ApiState {
  std::shared_ptr<zc_engine::Engine> engine;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<TicketTable> tickets;
  std::shared_ptr<browser_sources::BrowserSources> browser_sources;
  std::shared_ptr<const ApiOptions> options;
};

}  // namespace zc_local_api
