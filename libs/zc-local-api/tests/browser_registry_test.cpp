// The browser source registry's operations over connections entered as the control channel
// enters them, with their outbound queues read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_local_api::browser_sources {
namespace {

using Receiver = zc_runtime::QueueReceiver<nlohmann::json>;

// The source id is derived from browser, tab and client alone, so two calls that agree in these
// give the same id whatever the ordinal. The duplicate-source and focus tests rest on that.
BrowserSource source_of(const std::optional<std::string>& browser, const std::string& client,
                        std::int64_t tab, std::uint64_t ordinal) {
  BrowserSource s;
  s.source_id = zc_core::chromium_source_id(browser, tab, client);
  s.bundle_id = browser;
  s.app = browser_label(browser);
  s.title = "tab " + std::to_string(tab);
  s.ordinal = ordinal;
  return s;
}

TabRecording recording_of(std::int64_t tab, const std::string& id, const std::string& backend) {
  TabRecording r;
  r.tab_id = tab;
  r.session_id = id;
  r.backend = backend;
  r.status = "capturing";
  return r;
}

// Gives each test its own registry and keeps the receiving end of every queue that add() creates,
// so a test can read back exactly what the registry sent to each connection.
class RegistryTest : public ::testing::Test {
 protected:
  // Enters a connection; its queue holds `capacity` messages.
  Receiver& add(std::uint64_t id, const std::optional<std::string>& browser,
                std::vector<std::pair<std::int64_t, BrowserSource>> sources,
                std::vector<TabRecording> recordings = {}, std::size_t capacity = 16) {
    // The sending half goes into the connection and the receiving half stays with the fixture. A
    // small capacity lets a test fill a queue on purpose and watch how the registry copes with a
    // refused message.
    auto [tx, rx] = zc_runtime::bounded_queue<nlohmann::json>(capacity);
    receivers_.push_back(std::make_unique<Receiver>(std::move(rx)));
    hub_.with_connections([&](auto& connections) {
      connections.emplace(id, Connection{std::move(sources), std::move(recordings), browser,
                                         std::nullopt, std::move(tx)});
    });
    return *receivers_.back();
  }
  // Takes messages without waiting until the queue has none left, oldest first. The queue is empty
  // afterwards, so a second drain shows only what was sent in between, and a full queue has room
  // again.
  static std::vector<nlohmann::json> drain(Receiver& rx) {
    std::vector<nlohmann::json> out;
    while (auto m = rx.try_receive()) out.push_back(*m);
    return out;
  }

  BrowserSources hub_;
  // Held through pointers because add() hands out references: growing the vector moves the
  // pointers, while the receivers stay where they are.
  std::vector<std::unique_ptr<Receiver>> receivers_;
};

TEST_F(RegistryTest, ListsOneEntryPerSourceSortedWithItsFirstRecording) {
  const std::optional<std::string> chrome = "com.google.chrome";
  // Tab 1 has two recordings and tab 2 one, which shows both that recordings are matched by tab id
  // and that the first match is the one listed.
  add(0, chrome,
      {{1, source_of(chrome, "a", 1, 2)}, {2, source_of(chrome, "a", 2, 1)}},
      {recording_of(1, "x1", "local"), recording_of(1, "x2", "desktop"),
       recording_of(2, "y", "desktop")});
  // The same browser, client and tab from a second connection is listed once.
  add(1, chrome, {{1, source_of(chrome, "a", 1, 2)}});
  add(2, "com.brave.browser", {{5, source_of("com.brave.browser", "b", 5, 3)}});
  // The connection spells its browser id with capitals while the source has it in lower case; the
  // entry is still listed as Arc.
  add(3, "COMPANY.thebrowser.browser", {{6, source_of("company.thebrowser.browser", "c", 6, 9)}});
  // With no browser id the label falls back to "Google Chrome", so this source sorts among the
  // real Chrome tabs.
  add(4, std::nullopt, {{3, source_of(std::nullopt, "z", 3, 1)}});

  const auto list = hub_.list();
  // Six sources were entered and five entries come back. The app name outranks the ordinal: Arc
  // with 9 stands before Brave with 3, and ordinals only order the entries within one app.
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.app + " " + std::to_string(s.ordinal));
  EXPECT_EQ(order, (std::vector<std::string>{"Arc 9", "Brave 3", "Google Chrome 1",
                                             "Google Chrome 1", "Google Chrome 2"}));
  // Same app and ordinal: by source id, byte-wise.
  EXPECT_EQ(list[2].source_id, R"(["com.google.chrome","a",2])");
  // Both ids begin with a bracket; the next byte is a quote (0x22) in one and the letter n (0x6e)
  // in the other, so the quoted browser id comes before null.
  EXPECT_EQ(list[3].source_id, R"([null,"z",3])");
  ASSERT_TRUE(list[2].recording);
  EXPECT_EQ(list[2].recording->session_id, "y");
  EXPECT_FALSE(list[2].standalone_recording);
  // Tab 1: listed once; when the first connection's copy is shown, its first recording ("local")
  // makes it standalone.
  const auto& tab1 = list[4];
  // The second connection reports no recording for tab 1, so the entry has one only if the first
  // connection's copy was kept. The test accepts either copy and checks the recording just when it
  // is there.
  if (tab1.recording) {
    EXPECT_EQ(tab1.recording->session_id, "x1");
    EXPECT_TRUE(tab1.standalone_recording);
  }
  EXPECT_TRUE(list[0].recording == std::nullopt);
}

TEST_F(RegistryTest, ControlQueuesOnTheRecordingsConnectionOnly) {
  // Room for a single message: the rename below fills this queue, and draining it makes room again
  // for the "s9" part of the test.
  auto& first = add(0, "a", {}, {recording_of(7, "s1", "desktop")}, 1);
  auto& second = add(1, "b", {}, {recording_of(8, "s2", "desktop")});

  EXPECT_TRUE(hub_.control("s1", "rename", nlohmann::json{{"name", "N"}}));
  EXPECT_EQ(drain(first), std::vector<nlohmann::json>{nlohmann::json::parse(
                              R"({"action":"rename","name":"N","session_id":"s1","t":"control","tab_id":7})")});
  // Extra members replace the message's own; an extra that is no object adds nothing.
  EXPECT_TRUE(hub_.control("s2", "stop", nlohmann::json{{"tab_id", 1}, {"t", "x"}}));
  EXPECT_TRUE(hub_.control("s2", "stop", nlohmann::json::array({1})));
  const auto got = drain(second);
  ASSERT_EQ(got.size(), 2u);
  // dump() writes the keys of a json object in sorted order, so comparing text is stable. Here "t"
  // and "tab_id" come from the extra members, while "session_id" and "action" remain the message's
  // own.
  EXPECT_EQ(got[0].dump(), R"({"action":"stop","session_id":"s2","t":"x","tab_id":1})");
  EXPECT_EQ(got[1].dump(), R"({"action":"stop","session_id":"s2","t":"control","tab_id":8})");

  // Both report "s9" now; control keeps to the one it finds first, so once that queue is full
  // it refuses, and the other queue gets nothing.
  hub_.with_connections([](auto& c) {
    c.at(0).recordings.push_back(recording_of(1, "s9", "x"));
    c.at(1).recordings.push_back(recording_of(2, "s9", "x"));
  });
  // Both queues are empty at this point and hold 1 and 16 messages, so the loop ends after 1 or 16
  // rounds, depending on which connection is found first. Falling over to the other queue would
  // give 17, with messages in both.
  std::size_t queued = 0;
  while (hub_.control("s9", "pause", nullptr)) ++queued;
  const auto in_first = drain(first).size();
  const auto in_second = drain(second).size();
  EXPECT_TRUE((in_first == queued && in_second == 0) || (in_second == queued && in_first == 0))
      << in_first << " " << in_second;
  EXPECT_FALSE(hub_.control("nope", "stop", nullptr));
}

TEST_F(RegistryTest, BroadcastCountsTheQueuesThatTookIt) {
  auto& full = add(0, "a", {}, {recording_of(1, "f", "desktop")}, 1);
  auto& a = add(1, "a", {});
  auto& b = add(2, "a", {});
  ASSERT_TRUE(hub_.control("f", "x", nullptr));  // now full
  // No connection here reports a recording "s9": a broadcast goes to all connections without
  // looking for the session, and one queue that takes the message is enough for true.
  EXPECT_TRUE(hub_.broadcast_control("s9", "mute"));
  // Unlike a message from control(), a broadcast carries no "tab_id", since it isn't tied to one
  // connection's recording.
  const auto expected =
      std::vector<nlohmann::json>{{{"action", "mute"}, {"session_id", "s9"}, {"t", "control"}}};
  EXPECT_EQ(drain(a), expected);
  EXPECT_EQ(drain(b), expected);
  // The one message is the earlier control; the broadcast found no room here and was dropped
  // without failing the call.
  EXPECT_EQ(drain(full).size(), 1u);

  BrowserSources empty;
  EXPECT_FALSE(empty.broadcast_control("s9", "mute"));
}

TEST_F(RegistryTest, FocusFallsToTheNextConnectionListingTheSource) {
  const std::optional<std::string> edge = "com.microsoft.edgemac";
  const auto source = source_of(edge, "c", 7, 1);
  auto& one = add(0, edge, {{7, source}}, {recording_of(7, "r", "desktop")}, 1);
  auto& two = add(1, "com.microsoft.EdgeMac", {{7, source}});
  ASSERT_TRUE(hub_.control("r", "x", nullptr));  // the first queue is full now

  // Only the second connection has room, so it gets the message. The returned id has the
  // lower-case spelling that the source carries, not the "EdgeMac" under which that connection was
  // entered.
  EXPECT_EQ(hub_.focus_with_context(source.source_id, zc_core::SummaryMode::kLive, false, "p1"),
            edge);
  const auto got = drain(two);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"context_project_id":"p1","mode":"live","mute_playback":false,"tab_id":7})");
  EXPECT_EQ(drain(one).size(), 1u);

  add(2, std::nullopt, {{4, source_of(std::nullopt, "n", 4, 1)}});
  // An empty result is a success here: the source was found, but its browser is unknown. An
  // unknown source therefore has to be reported differently, by the exception checked below.
  EXPECT_EQ(hub_.focus_with_context(R"([null,"n",4])", zc_core::SummaryMode::kOff, true,
                                    std::nullopt),
            std::nullopt);
  try {
    (void)hub_.focus_with_context("[\"gone\"]", zc_core::SummaryMode::kOff, true, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "This browser tab is no longer connected");
  }
}

// A listener hears of changes until its subscription goes, also when the subscription moved or
// outlives the registry.
TEST(RegistryChanges, ListenersHearUntilTheirSubscriptionGoes) {
  // Held by pointer so that the registry can be destroyed while a subscription still exists.
  auto hub = std::make_unique<BrowserSources>();
  hub->notify_changed();  // nobody listens: nothing happens
  int a = 0;
  int b = 0;
  auto first = hub->on_change([&] { ++a; });
  BrowserSources::Subscription second = hub->on_change([&] { ++b; });
  hub->notify_changed();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);

  BrowserSources::Subscription moved = std::move(first);
  hub->notify_changed();
  EXPECT_EQ(a, 2);
  first.reset();  // moved from: removes nothing
  hub->notify_changed();
  EXPECT_EQ(a, 3);
  moved.reset();
  hub->notify_changed();
  EXPECT_EQ(a, 3);
  // The second listener stayed subscribed through all four notifications since it was added; the
  // very first notification came before it and doesn't count.
  EXPECT_EQ(b, 4);

  // Adds 10 rather than 1 to tell the listeners apart: 4 + 10 gives 14, whereas a surviving old
  // listener would make it 15.
  second = hub->on_change([&] { b += 10; });  // the old one goes with the assignment
  hub->notify_changed();
  EXPECT_EQ(b, 14);
  hub.reset();
  second.reset();  // after the registry: safe
}

TEST_F(RegistryTest, RecordingIsACopy) {
  add(0, "a", {}, {recording_of(1, "s", "local")});
  auto copy = hub_.recording("s");
  ASSERT_TRUE(copy);
  copy->status = "changed";
  EXPECT_EQ(hub_.recording("s")->status, "capturing");
  EXPECT_FALSE(hub_.recording("t"));
}

TEST(BrowserLabel, NamesKnownBrowsersAndFallsBackToChrome) {
  // Ids are compared without regard to case and as a whole: "com.google.chrome.for.testing" isn't
  // taken for plain Chrome because of its beginning, and an id not known to the table gets the
  // Chrome name.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"COM.BRAVE.BROWSER", "Brave"},
      {"com.google.chrome", "Google Chrome"},
      {"", "Google Chrome"},
      {std::nullopt, "Google Chrome"},
      {"org.mozilla.firefox", "Google Chrome"},
      {"com.google.chrome.for.testing", "Google Chrome for Testing"},
      {"org.chromium.Chromium", "Chromium"},
      {"company.thebrowser.browser", "Arc"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(browser_label(id), name) << id.value_or("none");
}

// Slots start at 1 for each browser, in the order its markers are first seen, and a marker seen
// again keeps its slot.
TEST(MarkerSlots, NumberMarkersWithinTheirBrowser) {
  BrowserSources hub;
  const std::optional<std::string> chrome = "com.google.chrome";
  EXPECT_EQ(snapshot_marker_slot(hub, chrome, "zcpm-a"), 1u);
  EXPECT_EQ(snapshot_marker_slot(hub, chrome, "zcpm-b"), 2u);
  EXPECT_EQ(snapshot_marker_slot(hub, chrome, "zcpm-a"), 1u);
  EXPECT_EQ(snapshot_marker_slot(hub, "com.brave.browser", "zcpm-a"), 1u);
  // Capitals in the browser id don't open a new series: after "zcpm-a" and "zcpm-b" this is
  // Chrome's third marker.
  EXPECT_EQ(snapshot_marker_slot(hub, "COM.Google.Chrome", "zcpm-c"), 3u);
  EXPECT_EQ(snapshot_marker_slot(hub, chrome, std::nullopt), std::nullopt);
  EXPECT_EQ(snapshot_marker_slot(hub, std::nullopt, "zcpm-a"), 1u);
  // A missing browser id has a series of its own. Were it counted together with Chrome, this
  // marker would get 4 instead of 2.
  EXPECT_EQ(snapshot_marker_slot(hub, std::nullopt, "zcpm-z"), 2u);
}

// Profiles read "Local State" under a temporary XDG_CONFIG_HOME.
class RegistryProfiles : public RegistryTest {
 protected:
  RegistryProfiles() {
    // The old value is copied before setenv runs, because the pointer from getenv need not stay
    // valid once the environment changes.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    const auto chromium = dir_.path() / "chromium";
    std::filesystem::create_directories(chromium);
    // The stream is a temporary, so the file is written out and closed when this statement ends,
    // before a test reads it. Both profiles are known, but only "Profile 2" is listed as active.
    std::ofstream(chromium / "Local State")
        << R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 2":{"name":"Work"}},)"
           R"("last_active_profiles":["Profile 2"]}})";
  }
  // The body runs before the members are destroyed, so the variable stops naming the directory
  // while dir_ still exists. An empty saved_ means it was not set before, which differs from being
  // set to nothing.
  ~RegistryProfiles() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // Puts the whole profile list into one line, so a single comparison also covers order and the
  // absence of marks. "open", "ext" and "unresolved" appear only where their flag is set.
  std::string summary() const {
    std::string out;
    for (const auto& b : hub_.profiles()) {
      out += b.bundle_id + (b.unresolved ? " unresolved" : "") + ":";
      for (const auto& p : b.profiles) {
        out += " " + p.dir + "/" + p.name + (p.open ? " open" : "") + (p.extension ? " ext" : "");
      }
      out += ";";
    }
    return out;
  }
  zc_test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(RegistryProfiles, MarkTheConnectionsProfiles) {
  // With no connection entered, the browser and its profiles come from the file alone, so nothing
  // is marked "ext" yet.
  EXPECT_EQ(summary(), "org.chromium.chromium: Default/Person 1 Profile 2/Work open;");
  add(0, "org.chromium.chromium", {});
  hub_.with_connections(
      [](auto& c) { c.at(0).profile = chrome_profiles::ChromeProfile{"Default", "Person 1"}; });
  EXPECT_EQ(summary(), "org.chromium.chromium: Default/Person 1 ext Profile 2/Work open;");
  // This connection has the same browser in another spelling but no profile set. The browser stays
  // one entry and turns unresolved, while the mark from the first connection remains.
  add(1, "ORG.chromium.chromium", {});
  EXPECT_EQ(summary(), "org.chromium.chromium unresolved: Default/Person 1 ext Profile 2/Work open;");
}

}  // namespace
}  // namespace zc_local_api::browser_sources
