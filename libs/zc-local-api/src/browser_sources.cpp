// The browser source registry's operations.
#include "zc_local_api/browser_sources.hpp"

#include <algorithm>
#include <array>

#include "zc_core/error.hpp"

namespace zc_local_api::browser_sources {

namespace {

// Answers questions about the connected browser extensions and passes commands to them. Each
// channel keeps its tabs, recordings and outgoing queue in connections_, edits them through
// with_connections and then calls notify_changed. The readers walk that map under mutex_ and hand
// out copies, while the control and focus calls put a message on a connection's queue, which its
// channel sends. Change listeners and marker slots have locks of their own.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // An absent value becomes an explicit null, so the key is still present for the client.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json float_or_null(const std::optional<float>& value) {
  // nlohmann stores a float as a double, so 0.1f passed in directly would print as
  // 0.10000000149011612; to_document makes the value instead.
  return value ? zc_core::json::to_document(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json profile_json(const std::optional<ChromeProfile>& profile) {
  if (!profile) return nullptr;
  return nlohmann::ordered_json{{"dir", profile->dir}, {"name", profile->name}};
}

bool try_queue(const Outbound& sender, nlohmann::json message) {
  // A copy of the handle: try_send is non-const, the queue behind it is shared.
  Outbound handle = sender;
  // Any result other than sent counts as not delivered, and the callers report it as such.
  return handle.try_send(std::move(message)) == zc_runtime::TrySendResult::sent;
}

}  // namespace

// The peaks are not written. ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const TabRecording& r) {
  nlohmann::ordered_json out;
  out["tab_id"] = r.tab_id;
  out["session_id"] = r.session_id;
  out["backend"] = r.backend;
  out["status"] = r.status;
  out["paused"] = r.paused;
  out["muted"] = r.muted;
  out["mode"] = r.mode ? nlohmann::ordered_json(std::string(zc_core::to_string(*r.mode)))
                       : nlohmann::ordered_json(nullptr);
  out["title"] = r.title;
  out["started_at"] = r.started_at;
  out["elapsed_ms"] = r.elapsed_ms;
  out["level_db"] = float_or_null(r.level_db);
  return out;
}

nlohmann::ordered_json to_json(const BrowserSource& s) {
  nlohmann::ordered_json out;
  out["source_id"] = s.source_id;
  out["bundle_id"] = or_null(s.bundle_id);
  out["app"] = s.app;
  out["title"] = s.title;
  out["site"] = s.site;
  out["audible"] = s.audible;
  out["standalone_recording"] = s.standalone_recording;
  out["ordinal"] = s.ordinal;
  out["profile"] = profile_json(s.profile);
  out["profile_slot"] = or_null(s.profile_slot);
  out["recording"] = s.recording ? to_json(*s.recording) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const ProfileState& p) {
  return nlohmann::ordered_json{
      {"dir", p.dir}, {"name", p.name}, {"open", p.open}, {"extension", p.extension}};
}

nlohmann::ordered_json to_json(const BrowserProfiles& b) {
  auto profiles = nlohmann::ordered_json::array();
  for (const auto& p : b.profiles) profiles.push_back(to_json(p));
  return nlohmann::ordered_json{
      {"bundle_id", b.bundle_id}, {"profiles", std::move(profiles)}, {"unresolved", b.unresolved}};
}

nlohmann::json to_json(const Focus& focus) {
  nlohmann::json out{{"mode", std::string(zc_core::to_string(focus.mode))},
                     {"mute_playback", focus.mute_playback},
                     {"tab_id", focus.tab_id}};
  // Unlike the null fields of the other conversions, this key is left out when there is no
  // project.
  if (focus.context_project_id) out["context_project_id"] = *focus.context_project_id;
  return out;
}

// Shared by the registry and its subscriptions, so a Subscription that outlives the registry can
// still lock and remove itself. `count` follows the size of `listeners` and is updated under `mu`;
// it exists so that notify_changed can look at it without the lock.
struct ChangeListeners {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> count{0};
};

BrowserSources::BrowserSources()
    : resolver_(std::make_shared<chrome_profiles::ProfileResolver>()),
      listeners_(std::make_shared<ChangeListeners>()) {}

// The moved-from subscription is left with a null pointer, so its reset() does nothing and the
// listener is not removed twice.
BrowserSources::Subscription::Subscription(Subscription&& other) noexcept
    : listeners_(std::move(other.listeners_)), id_(other.id_) {}

BrowserSources::Subscription& BrowserSources::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the listener held so far; overwriting the pointer alone would leave it registered with
    // no handle to remove it.
    reset();
    listeners_ = std::move(other.listeners_);
    id_ = other.id_;
  }
  return *this;
}

void BrowserSources::Subscription::reset() {
  // Makes a second reset(), or one on a moved-from subscription, harmless.
  if (!listeners_) return;
  {
    std::lock_guard lock(listeners_->mu);
    auto& list = listeners_->listeners;
    std::erase_if(list, [&](const auto& entry) { return entry.first == id_; });
    listeners_->count.store(list.size());
  }
  // Done after the lock's scope has ended: this may be the last owner, and the mutex must not be
  // destroyed while held.
  listeners_.reset();
}

BrowserSources::Subscription BrowserSources::on_change(std::function<void()> listener) {
  std::lock_guard lock(listeners_->mu);
  // Ids count up and are not reused, so reset() removes exactly its own entry.
  const std::uint64_t id = listeners_->next_id++;
  listeners_->listeners.emplace_back(id, std::move(listener));
  listeners_->count.store(listeners_->listeners.size());
  return Subscription(listeners_, id);
}

void BrowserSources::notify_changed() const {
  // The common case of no listeners costs no lock. A listener added at the same moment may miss
  // this change.
  if (listeners_->count.load() == 0) return;
  // Called under the listeners' own lock, so that a removed listener is never called again.
  std::lock_guard lock(listeners_->mu);
  // `mu` is not recursive, so a listener must not call on_change, notify_changed or reset a
  // subscription of this registry; it would deadlock.
  for (const auto& [id, listener] : listeners_->listeners) {
    (void)id;
    listener();
  }
}

std::vector<BrowserSource> BrowserSources::list() const {
  // Entries are chosen and sorted as pointers into the map; only the survivors are copied.
  // The sort key sits in the entry: the app as its rank among the few apps present, so most
  // comparisons are between integers.
  struct Entry {
    std::uint32_t app_rank;
    std::uint64_t ordinal;
    std::string_view source_id;
    const BrowserSource* source;
    const TabRecording* recording;
  };
  // Held until the copies are made, because the entries hold pointers and views into the map.
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [id, connection] : connections_) total += connection.sources.size();
  std::vector<Entry> entries;
  entries.reserve(total);
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(total);
  for (const auto& [id, connection] : connections_) {
    (void)id;
    for (const auto& [tab_id, source] : connection.sources) {
      const TabRecording* recording = nullptr;
      for (const auto& r : connection.recordings) {
        // Tab ids are matched within one connection. If it reports two recordings for a tab, the
        // first is shown.
        if (r.tab_id == tab_id) {
          recording = &r;
          break;
        }
      }
      const Entry entry{0, source.ordinal, source.source_id, &source, recording};
      // by_id maps a source id to its index in `entries`. If "s" sits at index 2 and another
      // connection lists it too, entries[2] is overwritten and the list does not grow. Which copy
      // is visited later follows the map's iteration order, not connection time.
      const auto [at, fresh] = by_id.try_emplace(source.source_id, entries.size());
      if (fresh) {
        entries.push_back(entry);
      } else {
        entries[at->second] = entry;  // a later visit replaces the copy
      }
    }
  }
  // A connection's sources share one app, so runs of equal apps are the rule.
  std::vector<std::string_view> apps;
  std::string_view last;
  for (const auto& e : entries) {
    if (e.source->app == last) continue;
    last = e.source->app;
    if (std::find(apps.begin(), apps.end(), last) == apps.end()) apps.push_back(last);
  }
  std::sort(apps.begin(), apps.end());
  std::uint32_t rank = 0;
  last = {};
  for (auto& e : entries) {
    if (e.source->app != last || apps.empty()) {
      last = e.source->app;
      // The rank is the position in the sorted names: with "Arc" and "Brave" present, Brave's
      // entries get 1. The search runs again only when the app changes.
      rank = static_cast<std::uint32_t>(std::lower_bound(apps.begin(), apps.end(), last) -
                                        apps.begin());
    }
    e.app_rank = rank;
  }
  // Source ids are unique by now, so the last comparison settles every tie and the same sources
  // come out in the same order, whatever order the map gave.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.app_rank != b.app_rank) return a.app_rank < b.app_rank;
    if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
    return a.source_id < b.source_id;
  });
  std::vector<BrowserSource> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    BrowserSource& copy = out.emplace_back(*e.source);
    if (e.recording) {
      copy.recording = *e.recording;
      // The waveform is dropped from the listing; recording() still returns it.
      copy.recording->peaks.clear();
      // A "local" recording marks the tab as recording standalone even if the last snapshot said
      // otherwise.
      if (e.recording->backend == "local") copy.standalone_recording = true;
    }
  }
  return out;
}

bool BrowserSources::control(const std::string& recording_id, const std::string& action,
                             const nlohmann::json& extra) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, connection] : connections_) {
    (void)id;
    for (const auto& r : connection.recordings) {
      if (r.session_id != recording_id) continue;
      nlohmann::json message{
          {"t", "control"}, {"action", action}, {"session_id", recording_id}, {"tab_id", r.tab_id}};
      if (extra.is_object()) {
        // Keys in `extra` replace those set above, "t" and "session_id" included. A null or other
        // non-object `extra` adds nothing.
        for (const auto& [key, value] : extra.items()) message[key] = value;
      }
      // The first connection that lists the recording decides: if its queue refuses the message,
      // the result is false and no other connection is tried.
      return try_queue(connection.sender, std::move(message));
    }
  }
  return false;
}

bool BrowserSources::broadcast_control(const std::string& recording_id,
                                       const std::string& action) const {
  std::lock_guard lock(mutex_);
  // Goes to connections whether or not they list the recording, so there is no tab_id to give.
  const nlohmann::json message{{"t", "control"}, {"action", action}, {"session_id", recording_id}};
  std::size_t taken = 0;
  for (const auto& [id, connection] : connections_) {
    (void)id;
    if (try_queue(connection.sender, message)) ++taken;
  }
  // One accepted message is enough: with three connections and one refusing, taken is 2 and the
  // result is true. Without connections it is false.
  return taken > 0;
}

std::optional<std::string> BrowserSources::focus_with_context(
    const std::string& source_id, zc_core::SummaryMode mode, bool mute_playback,
    const std::optional<std::string>& context_project_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, connection] : connections_) {
    (void)id;
    for (const auto& [tab_id, source] : connection.sources) {
      if (source.source_id != source_id) continue;
      Focus focus{context_project_id, tab_id, mode, mute_playback};
      // Success may still return nullopt, when the source has no bundle id; failure is reported by
      // the throw below. After a refusal the break leaves this connection's sources and the search
      // goes on, since another connection may list the same source.
      if (try_queue(connection.sender, to_json(focus))) return source.bundle_id;
      break;
    }
  }
  throw zc_core::Error("This browser tab is no longer connected");
}

std::optional<TabRecording> BrowserSources::recording(const std::string& recording_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, connection] : connections_) {
    (void)id;
    for (const auto& r : connection.recordings) {
      // Returned as a copy, because the channel may replace its recordings as soon as the lock is
      // gone.
      if (r.session_id == recording_id) return r;
    }
  }
  return std::nullopt;
}

std::vector<BrowserProfiles> BrowserSources::profiles() const {
  // Copied out under the lock so that the profile files are read below without holding up the
  // channels.
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, connection] : connections_) {
      (void)id;
      // A connection that named no browser counts as Google Chrome, the same default as in
      // browser_label.
      pairs.emplace_back(connection.browser ? ascii_lower(*connection.browser)
                                            : std::string("com.google.chrome"),
                         connection.profile ? std::optional(connection.profile->dir)
                                            : std::nullopt);
    }
  }
  std::vector<BrowserProfiles> out;
  for (const auto browser : chrome_profiles::known_browsers()) {
    const auto user_data = chrome_profiles::user_data_dir(browser);
    if (!user_data) continue;
    const auto read = chrome_profiles::read_profiles(*user_data);
    // A browser with no user data directory or no readable profiles is left out of the result
    // altogether.
    if (!read) continue;
    BrowserProfiles entry;
    entry.bundle_id = std::string(browser);
    for (const auto& [key, dir] : pairs) {
      // An extension is connected in this browser, but its profile could not be told, so no
      // profile below can be marked for it.
      if (key == browser && !dir) entry.unresolved = true;
    }
    for (const auto& profile : read->profiles) {
      ProfileState state{profile.dir, profile.name, false, false};
      state.open = std::find(read->last_active.begin(), read->last_active.end(), profile.dir) !=
                   read->last_active.end();
      for (const auto& [key, dir] : pairs) {
        // An empty `dir` equals no profile's directory, so unresolved connections mark nothing
        // here.
        if (key == browser && dir == profile.dir) state.extension = true;
      }
      entry.profiles.push_back(std::move(state));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string browser_label(const std::optional<std::string>& bundle_id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
      {"com.google.chrome.beta", "Google Chrome Beta"},
      {"com.google.chrome.canary", "Google Chrome Canary"},
      {"com.google.chrome.for.testing", "Google Chrome for Testing"},
      {"com.microsoft.edgemac", "Microsoft Edge"},
      {"com.brave.browser", "Brave"},
      {"org.chromium.chromium", "Chromium"},
      {"company.thebrowser.browser", "Arc"},
  }};
  if (bundle_id && !bundle_id->empty()) {
    // The table's ids are in lower case, so "com.brave.Browser" is found as "Brave". Plain Chrome
    // is not in the table; it gets the default below, as do unknown, empty and missing ids.
    const auto key = ascii_lower(*bundle_id);
    for (const auto& [id, name] : kNames) {
      if (key == id) return std::string(name);
    }
  }
  return "Google Chrome";
}

std::optional<std::uint32_t> snapshot_marker_slot(BrowserSources& registry,
                                                  const std::optional<std::string>& browser,
                                                  const std::optional<std::string>& marker) {
  // Finding and adding happen under one lock, so two connections with the same new marker get the
  // same slot.
  std::lock_guard lock(registry.slots_mutex_);
  std::optional<std::string> key;
  // A missing browser stays a key of its own here and is not merged with Chrome.
  if (browser) key = ascii_lower(*browser);
  if (!marker) return std::nullopt;
  const auto found = registry.slots_.find({key, *marker});
  if (found != registry.slots_.end()) return found->second;
  // Slots are numbered from 1 within each browser: with two markers known for Edge, a third gets
  // 3, while the first for Brave gets 1. This relies on entries staying in the map; erasing one
  // would let count + 1 repeat a slot in use.
  std::uint32_t count = 0;
  for (const auto& [k, slot] : registry.slots_) {
    (void)slot;
    if (k.first == key) ++count;
  }
  registry.slots_.emplace(std::pair{key, *marker}, count + 1);
  return count + 1;
}

}  // namespace zc_local_api::browser_sources
