// The extension control channel: one task per connection.
#include "zc_local_api/browser_channel.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socket_reader.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/upgrade.hpp"
#include "zc_net/server_websocket.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::browser_sources {

namespace {

namespace asio = boost::asio;
using zc_net::server::ServerWebSocket;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view kRecordingsPrefix = R"({"t":"recordings")";
constexpr float kSilence = -60.0f;

// Cuts `text` to its first `limit` characters in place, counting every byte that does not
// continue a UTF-8 sequence as one character.
std::string cut_chars(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

template <class T>
std::optional<T> read_message(std::string_view text) {
  try {
    const auto value = zc_core::json::parse(text);
    if (!value.is_object()) return std::nullopt;
    return zc_core::json::from_value<T>(value);
  } catch (const zc_core::json::ReadError&) {
    return std::nullopt;
  }
}

const TabRecording* find_by_session(const std::vector<TabRecording>& list, const std::string& id) {
  for (const auto& r : list) {
    if (r.session_id == id) return &r;
  }
  return nullptr;
}

// A "local" report speaks only for the extension's own recordings: one whose id the engine runs
// is a desktop recording, and a token holder must not forge its status, levels or waveform.
bool speaks_for(const zc_engine::Engine& engine, const TabRecording& r) {
  return r.backend == "local" && !engine.is_active(r.session_id);
}

void emit_stopped(const zc_engine::Engine& engine, const std::string& id) {
  engine.emit(zc_core::events::Status{id, "stopped", std::nullopt});
}

bool listed_by_another(const std::unordered_map<std::uint64_t, Connection>& connections,
                       const std::string& session_id) {
  for (const auto& [id, connection] : connections) {
    (void)id;
    if (find_by_session(connection.recordings, session_id)) return true;
  }
  return false;
}

// A call into a recording of the engine whose end the channel need not know of: a recording
// that ended meanwhile is not the channel's business.
template <class Fn>
void tell_engine(Fn fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

class Channel {
 public:
  Channel(std::shared_ptr<ServerWebSocket> socket, ApiState state)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        hub_(*state_.browser_sources),
        engine_(*state_.engine),
        times_(state_.options ? state_.options->hub : HubTimes{}),
        id_(hub_.take_connection_id()) {}

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = zc_runtime::bounded_queue<Json>(kOutboundCapacity);
    sender_.emplace(std::move(sender));
    zc_runtime::QueueReceiver<Json> outbound = std::move(receiver);
    zc_runtime::QueueReceiver<SocketItem> incoming = start_reader(socket_, ex, true);
    deadline_ = Clock::now() + times_.control_idle;
    hub_.notify_changed();
    std::minstd_rand pick(static_cast<unsigned>(id_ * 2654435761u + 1));
    try {
      bool open = true;
      while (open) {
        // What is ready already, looked at from a random start so that none starves.
        std::optional<SocketItem> item;
        std::optional<Json> message;
        bool idle = false;
        const unsigned first = pick() % 3;
        for (unsigned k = 0; k < 3 && !item && !message && !idle; ++k) {
          switch ((first + k) % 3) {
            case 0:
              idle = Clock::now() >= deadline_;
              break;
            case 1:
              item = incoming.try_receive();
              break;
            default:
              message = outbound.try_receive();
              break;
          }
        }
        if (!item && !message && !idle) {
          auto [order, e1, got_item, e2, got_message, e3] =
              co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(ex, take(incoming), asio::deferred),
                  asio::co_spawn(ex, take(outbound), asio::deferred),
                  asio::co_spawn(ex, zc_runtime::sleep_until(deadline_), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          if (zc_runtime::detail::is_failure(e1) || zc_runtime::detail::is_failure(e2)) break;
          idle = order[0] == 2 && !e3;
          item = std::move(got_item);
          message = std::move(got_message);
        }
        // A value the cancelled branch took anyway is handled too, never lost.
        if (item) open = co_await incoming_item(std::move(*item));
        if (open && message) open = co_await send(std::move(*message));
        if (open && idle && Clock::now() >= deadline_) open = false;
      }
    } catch (const std::exception&) {
      // A queue closed under the loop or a failed wait: the channel ends as for any cause.
    }
    finish();
    incoming.close();
    socket_->abort();
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> take(zc_runtime::QueueReceiver<T>& queue) {
    co_return co_await queue.receive();
  }

  asio::awaitable<bool> incoming_item(SocketItem item) {
    if (item.kind != SocketItem::Kind::text) co_return false;
    if (std::string_view(item.data).starts_with(kRecordingsPrefix)) {
      auto update = read_recordings(item.data);
      if (!update) co_return false;
      apply_update(std::move(*update));
      co_return true;
    }
    auto snapshot = read_snapshot(item.data);
    if (!snapshot || !valid_client_id(snapshot->client_id)) co_return false;
    co_await register_snapshot(std::move(*snapshot));
    co_return true;
  }

  asio::awaitable<void> register_snapshot(Snapshot snapshot) {
    std::optional<std::string> browser;
    if (snapshot.browser && snapshot.browser->size() <= kMaxBrowserBytes) {
      browser = std::move(snapshot.browser);
    }
    std::optional<std::string> marker;
    if (snapshot.profile_marker && chrome_profiles::is_profile_marker(*snapshot.profile_marker)) {
      marker = std::move(snapshot.profile_marker);
    }
    std::optional<ChromeProfile> profile;
    if (marker && snapshot.extension_id) {
      // The channel reads nothing while the files are read on the blocking pool.
      profile = co_await chrome_profiles::resolve_blocking(hub_.resolver(), browser,
                                                           *snapshot.extension_id, *marker);
    }
    const auto slot = snapshot_marker_slot(hub_, browser, marker);

    // Every tab the extension has, also past the ones it may offer.
    std::vector<std::int64_t> open_tabs;
    open_tabs.reserve(snapshot.tabs.size());
    for (const auto& tab : snapshot.tabs) open_tabs.push_back(tab.id);
    std::sort(open_tabs.begin(), open_tabs.end());
    auto sources = snapshot_sources(snapshot, browser, profile, slot);
    // The replaced sources are freed after the lock is let go.
    std::vector<std::pair<std::int64_t, BrowserSource>> replaced;
    std::vector<std::string> tab_closed;
    hub_.with_connections([&](auto& connections) {
      std::vector<TabRecording> kept;
      if (auto old = connections.find(id_); old != connections.end()) {
        kept = std::move(old->second.recordings);
        replaced = std::move(old->second.sources);
        connections.erase(old);
      }
      // A recording of the engine whose tab this extension no longer has has lost its source:
      // it stops, and the registry forgets it with the tab.
      std::erase_if(kept, [&](const TabRecording& r) {
        if (std::binary_search(open_tabs.begin(), open_tabs.end(), r.tab_id)) return false;
        if (!engine_.is_active(r.session_id)) return false;
        tab_closed.push_back(r.session_id);
        return true;
      });
      connections.emplace(id_, Connection{std::move(sources), std::move(kept), std::move(browser),
                                          std::move(profile), *sender_});
    });
    deadline_ = Clock::now() + times_.control_idle;
    for (const auto& session_id : tab_closed)
      tell_engine([&] { engine_.stop_session(session_id, "tab_closed"); });
    hub_.notify_changed();
  }

  void apply_update(RecordingsUpdate update) {
    if (update.recordings.size() > kMaxRecordings) update.recordings.resize(kMaxRecordings);
    std::vector<std::string> reported_again;
    const bool applied = hub_.with_connections([&](auto& connections) {
      const auto entry = connections.find(id_);
      if (entry == connections.end()) return false;  // no snapshot yet: dropped, deadline kept
      auto& old = entry->second.recordings;
      for (const auto& r : update.recordings) {
        if (!find_by_session(old, r.session_id) && engine_.is_active(r.session_id))
          reported_again.push_back(r.session_id);
      }
      for (const auto& r : update.recordings) {
        if (!speaks_for(engine_, r)) continue;
        const TabRecording* before = find_by_session(old, r.session_id);
        if (!before || before->status != r.status) {
          engine_.emit(zc_core::events::Status{r.session_id, r.status, std::nullopt});
        }
        if (r.level_db) {
          engine_.emit(zc_core::events::Level{r.session_id, *r.level_db, *r.level_db < kSilence});
        }
        if (!r.peaks.empty()) {
          const std::size_t n = std::min(r.peaks.size(), kMaxPeaks);
          engine_.emit(zc_core::events::Waveform{
              r.session_id, std::vector<float>(r.peaks.begin(), r.peaks.begin() + n),
              r.elapsed_ms});
        }
      }
      for (const auto& r : old) {
        if (!speaks_for(engine_, r)) continue;
        if (!find_by_session(update.recordings, r.session_id)) emit_stopped(engine_, r.session_id);
      }
      old = std::move(update.recordings);
      deadline_ = Clock::now() + times_.control_idle;
      return true;
    });
    if (!applied) return;
    for (const auto& session_id : reported_again)
      tell_engine([&] { engine_.tab_extension_back(session_id); });
    hub_.notify_changed();
  }

  asio::awaitable<bool> send(Json message) {
    std::string text = zc_core::json::dump_compact(message);
    try {
      co_return co_await zc_runtime::with_timeout(socket_->send_text(std::move(text)),
                                                  times_.control_send);
    } catch (const zc_core::Error&) {
      co_return false;
    }
  }

  void finish() {
    std::vector<std::string> lost;
    const bool registered = hub_.with_connections([&](auto& connections) {
      const auto entry = connections.find(id_);
      if (entry == connections.end()) return false;
      const std::vector<TabRecording> recordings = std::move(entry->second.recordings);
      connections.erase(entry);
      for (const auto& r : recordings) {
        if (speaks_for(engine_, r)) {
          emit_stopped(engine_, r.session_id);
        } else if (engine_.is_active(r.session_id) &&
                   !listed_by_another(connections, r.session_id)) {
          // The engine's recording loses the extension that fed it, unless another connection
          // of it (one that reconnected already) reports it.
          lost.push_back(r.session_id);
        }
      }
      return true;
    });
    sender_.reset();
    for (const auto& session_id : lost)
      tell_engine([&] { engine_.tab_extension_lost(session_id); });
    if (registered) hub_.notify_changed();
  }

  std::shared_ptr<ServerWebSocket> socket_;
  ApiState state_;
  BrowserSources& hub_;
  zc_engine::Engine& engine_;
  HubTimes times_;
  std::uint64_t id_;
  // Kept for the task's whole life, so the queue never closes while the channel runs.
  std::optional<Outbound> sender_;
  Clock::time_point deadline_;
};

}  // namespace

std::optional<Snapshot> read_snapshot(std::string_view text) {
  return read_message<Snapshot>(text);
}

std::optional<RecordingsUpdate> read_recordings(std::string_view text) {
  return read_message<RecordingsUpdate>(text);
}

std::vector<std::pair<std::int64_t, BrowserSource>> snapshot_sources(
    Snapshot& snapshot, const std::optional<std::string>& browser,
    const std::optional<ChromeProfile>& profile, std::optional<std::uint32_t> slot) {
  const std::string app = browser_label(browser);
  const std::size_t count = std::min(snapshot.tabs.size(), kMaxTabs);
  std::vector<std::pair<std::int64_t, BrowserSource>> sources;
  sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Tab& tab = snapshot.tabs[i];
    BrowserSource s;
    s.source_id = zc_core::chromium_source_id(browser, tab.id, snapshot.client_id);
    s.bundle_id = browser;
    s.app = app;
    s.title = cut_chars(std::move(tab.title), kMaxTitleChars);
    s.site = cut_chars(std::move(tab.site), kMaxSiteChars);
    s.audible = tab.audible;
    s.standalone_recording = tab.standalone_recording;
    s.ordinal = i + 1;
    s.profile = profile;
    s.profile_slot = slot;
    sources.emplace_back(tab.id, std::move(s));
  }
  return sources;
}

asio::awaitable<void> run(std::shared_ptr<ServerWebSocket> socket, ApiState state) {
  socket->set_read_limit(kMaxControlMessage);
  Channel channel(std::move(socket), std::move(state));
  co_await channel.run();
}

static asio::awaitable<Response> upgrade_steps(ApiRequest& request) {
  ApiState state = request.state;
  WsSession session = [state](std::shared_ptr<ServerWebSocket> socket) -> asio::awaitable<void> {
    co_await run(std::move(socket), state);
  };
  co_return ws_upgrade(request.http, std::move(session));
}

asio::awaitable<Response> upgrade(ApiRequest& request) { return upgrade_steps(request); }

}  // namespace zc_local_api::browser_sources
