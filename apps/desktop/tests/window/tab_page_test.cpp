// The Record view's browser tabs as a user sees them while a scripted extension reports them:
// the list follows the extension without a refresh and keeps long titles readable, a tab
// recording's mute and pause show only what the extension carried out, the gesture's note goes
// once the tab records, and a tab recording's card says when the browser sends no audio.
#include <chrono>
#include <cstdio>
#include <thread>

#include "tab_peer.hpp"
#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/browser_sources.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kView = R"(
  const view = document.getElementById('view-record');
  const button = (root, label) => root && [...root.querySelectorAll('button')].find((b) => b.textContent === label);
  const tab = (title) => [...view.querySelectorAll('li.browser-tab')].find((li) => li.querySelector('.name')?.textContent === title);
  const card = () => view.querySelector('.running-entry');
  const tabsNote = () => [...view.querySelectorAll('p.note')].find((p) => !p.hidden && p.textContent !== '');
)";

std::string snapshot(const json& tabs) {
  return json({{"client_id", "c1"}, {"browser", "com.google.chrome"}, {"tabs", tabs}}).dump();
}

// A recordings update: the channel knows one by its first key.
std::string recordings(const json& list) {
  return R"({"t":"recordings","recordings":)" + list.dump() + "}";
}

class TabPageTest : public WindowTest {
 protected:
  std::string in_view(const std::string& body) { return page(kView + body); }
  bool view_until(const std::string& check, std::chrono::milliseconds cap = 30s) {
    return page_until(kView + check, cap);
  }
  zc_local_api::browser_sources::BrowserSources& hub() {
    return *desktop_->state()->browser_sources;
  }
  // An extension offering the tab "Call" (id 7).
  std::unique_ptr<TabPeer> connect() {
    auto peer = TabPeer::connect(data_dir());
    peer->send(snapshot({{{"id", 7}, {"title", "Call"}, {"site", "meet"}, {"audible", true}}}));
    return peer;
  }
  // A tab recording of tab 7 that the engine runs (as the extension's Record makes one).
  std::string start_tab_recording() {
    zc_engine::StartOptions options;
    options.source = zc_core::ChromiumTab{7, "https://meet.example/x", "Call", "com.google.chrome"};
    options.format = {16000, 16};
    return engine_->start_session_opts(options).row.id;
  }
};

TEST_F(TabPageTest, TheTabListFollowsTheExtensionAndKeepsLongTitlesReadable) {
  start_desktop();
  // The page read its (empty) list at its start; all that follows comes from the extension.
  ASSERT_TRUE(view_until("return String(view.querySelector('li.browser-tab') === null);"));
  auto peer = connect();
  ASSERT_TRUE(view_until("return String(Boolean(button(tab('Call'), 'Open')));", 10s));

  const std::string long_title =
      "Quarterly planning review with the platform, design and research teams about the next "
      "release train and its open questions";
  peer->send(snapshot({{{"id", 7}, {"title", "Call"}, {"site", "meet"}, {"audible", true}},
                       {{"id", 8}, {"title", long_title}, {"site", "docs"}, {"audible", false}}}));
  ASSERT_TRUE(view_until("return String(Boolean(tab(" + json(long_title).dump() + ")));", 10s))
      << in_view("return [...view.querySelectorAll('li.browser-tab .name')].map((n) => n.textContent).join(' | ');")
      << "\nhub: " << hub().list().size();
  // The title is given its row's width and at most two lines, not cut to a few letters.
  const auto box = json::parse(in_view(
      "const name = tab(" + json(long_title).dump() + ").querySelector('.name');"
      "const r = name.getBoundingClientRect();"
      "const line = parseFloat(getComputedStyle(name).lineHeight) || 18;"
      "return JSON.stringify({width: r.width, row: name.parentElement.clientWidth,"
      " height: r.height, line, title: name.title});"));
  EXPECT_GE(box["width"].get<double>(), 0.9 * box["row"].get<double>()) << box.dump();
  EXPECT_LE(box["height"].get<double>(), 2 * box["line"].get<double>() + 1) << box.dump();
  EXPECT_GT(box["height"].get<double>(), box["line"].get<double>()) << box.dump();
  EXPECT_EQ(box["title"], long_title);

  // A tab the browser closed leaves the list.
  peer->send(snapshot({{{"id", 8}, {"title", long_title}, {"site", "docs"}, {"audible", false}}}));
  ASSERT_TRUE(view_until("return String(!tab('Call'));", 10s));
}

TEST_F(TabPageTest, MuteAndPauseShowWhatTheExtensionCarriedOut) {
  start_desktop();
  auto peer = connect();
  const auto id = start_tab_recording();
  const auto reported = [&](bool paused, bool muted) {
    return recordings({{{"tab_id", 7}, {"session_id", id}, {"backend", "desktop"},
                        {"status", "capturing"}, {"paused", paused}, {"muted", muted}}});
  };
  peer->send(reported(false, false));
  ASSERT_TRUE(view_until("return String(Boolean(button(card(), 'Mute')));"));

  // The extension mutes the tab: the card follows its report, not the click.
  in_view("button(card(), 'Mute').click(); return 'ok';");
  EXPECT_EQ(json::parse(peer->recv()).value("action", ""), "mute");
  EXPECT_EQ(in_view("return button(card(), 'Mute') ? 'still' : 'changed';"), "still");
  peer->send(reported(false, true));
  ASSERT_TRUE(view_until("return String(Boolean(button(card(), 'Unmute')));", 10s));

  // The extension ignores Pause: after two seconds the card says so and still offers Pause.
  const auto clicked = Clock::now();
  in_view("button(card(), 'Pause').click(); return 'ok';");
  EXPECT_EQ(json::parse(peer->recv()).value("action", ""), "pause");
  ASSERT_TRUE(view_until(
      "return String(card().textContent.includes(\"The browser has not paused the tab's recording.\"));",
      10s));
  EXPECT_GE(Clock::now() - clicked, 1900ms);
  EXPECT_EQ(in_view("return button(card(), 'Pause') ? 'pause' : 'resume';"), "pause");

  // A late report still wins, and the note goes with it.
  peer->send(reported(true, true));
  ASSERT_TRUE(view_until("return String(Boolean(button(card(), 'Resume')) &&"
                         " !card().textContent.includes('has not paused'));", 10s));
  engine_->stop_session(id, "user");
}

TEST_F(TabPageTest, TheGesturesNoteGoesOnceTheTabRecords) {
  start_desktop();
  auto peer = connect();
  ASSERT_TRUE(view_until("return String(Boolean(button(tab('Call'), 'Open')));", 10s));
  in_view("button(tab('Call'), 'Open').click(); return 'ok';");
  const auto focus = json::parse(peer->recv());
  EXPECT_EQ(focus.value("tab_id", 0), 7) << focus.dump();
  ASSERT_TRUE(view_until("return String(Boolean(tabsNote()));"));

  peer->send(recordings({{{"tab_id", 7}, {"session_id", "tab-local-1"}, {"backend", "local"},
                          {"status", "capturing"}}}));
  ASSERT_TRUE(view_until("return String(!tabsNote() && Boolean(tab('Call')?.querySelector('.badge.rec')));",
                         10s));
}

TEST_F(TabPageTest, ATabRecordingWithoutAudioSaysSoOnItsCard) {
  start_desktop();
  auto peer = connect();
  const auto started = Clock::now();
  const auto id = start_tab_recording();
  ASSERT_TRUE(view_until("return String(Boolean(card()));"));
  ASSERT_TRUE(view_until(
      "return String(card().textContent.includes('The browser sends no audio for this tab'));", 30s));
  // Ten seconds without a frame make the warning, not fewer.
  const auto after = Clock::now() - started;
  EXPECT_GE(after, 9500ms);
  std::printf("no-audio words on the card after %.1f s\n",
              std::chrono::duration<double>(after).count());
  engine_->stop_session(id, "user");
}

TEST_F(TabPageTest, ACardSaysWhenTheExtensionWentAndWhenTheTabClosed) {
  start_desktop();
  const auto report = [](const std::string& id) {
    return recordings({{{"tab_id", 7}, {"session_id", id}, {"backend", "desktop"},
                        {"status", "capturing"}}});
  };
  // The browser goes away: the card says so and its clock runs on over the silence.
  {
    auto peer = connect();
    const auto id = start_tab_recording();
    peer->send(report(id));
    ASSERT_TRUE(view_until("return String(Boolean(card()));"));
    peer->close();
  }
  ASSERT_TRUE(view_until(
      "return String(card().textContent.includes('The browser or its extension went away.') &&"
      " card().querySelector('.status').textContent === 'Reconnecting');"));
  const std::string clock = "card().querySelector('.elapsed').textContent";
  const auto shown = in_view("return " + clock + ";");
  ASSERT_TRUE(view_until("return String(" + clock + " !== " + json(shown).dump() + ");"));
  for (const auto& row : engine_->sessions(false)) engine_->stop_session(row.id, "user");
  ASSERT_TRUE(view_until("return String(!card());"));

  // The tab is closed while it records: the finished card gives the reason.
  auto peer = connect();
  const auto id = start_tab_recording();
  peer->send(report(id));
  ASSERT_TRUE(view_until("return String(Boolean(card()));"));
  peer->send(snapshot(json::array()));
  ASSERT_TRUE(view_until(
      "const done = [...view.querySelectorAll('.finished-entry')];"
      "return String(done.some((li) => li.textContent.includes('Stopped because the tab was closed.')));"));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
