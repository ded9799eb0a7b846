// The browser tab commands from the page, against a scripted extension on the local API's control
// channel and fake browser windows on the test desktop's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_browser.hpp"
#include "window_fixture.hpp"
#include "zc_test/sound_server.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using gesture_testing::FakeWindow;
using Clock = std::chrono::steady_clock;

// The hub tests' scripted extension (Debian's python3-websockets), driven over its input.
class ScriptedExtension {
 public:
  // Returns once the script reports its connection open with the zc.v1 protocol, so a test may
  // send straight after constructing. Every later command is likewise answered by one line, which
  // must be read before the next command or the answers shift by one.
  ScriptedExtension(std::uint16_t port, const std::string& token)
      : child_({"/usr/bin/python3", ZC_TEST_EXTENSION_CLIENT,
                "ws://127.0.0.1:" + std::to_string(port) + "/v1/browser-sources", token},
               true, true) {
    EXPECT_EQ(line(), "open zc.v1");
  }
  // dump() without an indent escapes line breaks inside strings, so a message stays one input
  // line. The "sent" reply tells only that the script has sent it, not that the desktop has taken
  // it in; tests that need the tabs listed call tabs() next.
  void send(const nlohmann::json& message) {
    child_.write("text " + message.dump() + "\n");
    EXPECT_EQ(line(), "sent");
  }
  // The next message from the desktop, parsed; null after `seconds` without one.
  nlohmann::json receive(int seconds = 30) {
    child_.write("recv " + std::to_string(seconds) + "\n");
    // The script keeps the limit of `seconds` itself, and the 30 s on top leave its own time-out
    // reply room to arrive: receive(1) reads for up to 31 s. With equal limits that late reply
    // could be taken for the answer to the next command.
    const auto text = line(std::chrono::seconds(seconds + 30));
    // Only a line starting with the five characters "recv " carries a message; a time-out reply or
    // the "(nothing)" of line() becomes null. Text after the prefix that is not JSON makes parse
    // throw.
    if (text.rfind("recv ", 0) != 0) return nullptr;
    return nlohmann::json::parse(text.substr(5));
  }

 private:
  // A missing line becomes a text that equals no expected reply, so the comparison fails and
  // prints it instead of an empty optional being dereferenced.
  std::string line(std::chrono::milliseconds limit = 30s) {
    return child_.read_line(limit).value_or("(nothing)");
  }
  zc_test::Child child_;
};

// A tab as the extension's snapshot lists it.
nlohmann::json tab(int id, const std::string& title, const std::string& site = "call.example",
                   bool audible = false) {
  return {{"id", id}, {"title", title}, {"site", site}, {"audible", audible}};
}

// The fixed client-1 comes back as the middle part of each source_id, for example
// ["org.chromium.chromium","client-1",7]. `browser` is a JSON value so that a test can pass null
// for a browser without an identifier. Callers with a single tab write json::array, because braces
// around one JSON value may be read as that value itself.
nlohmann::json snapshot(const nlohmann::json& browser, const nlohmann::json& tabs) {
  return {{"client_id", "client-1"}, {"browser", browser}, {"tabs", tabs}};
}

class BrowserCommands : public WindowTest {
 protected:
  // Call after start_desktop(): the port and token are read from the running desktop's file, and
  // parse or at() throws when the file or a field is absent.
  std::unique_ptr<ScriptedExtension> connect() {
    // As the native host hands it to the extension: from the local API's run file.
    std::ifstream file(data_dir() / "run" / "api.json");
    const auto api = nlohmann::json::parse(file);
    return std::make_unique<ScriptedExtension>(api.at("port").get<std::uint16_t>(),
                                               api.at("token").get<std::string>());
  }
  // Waits until the page lists `count` tabs; the list then.
  nlohmann::json tabs(std::size_t count) {
    nlohmann::json list;
    const auto deadline = Clock::now() + 20s;
    // Polls because the snapshot travels on another connection than the page's command. An error
    // answer leaves `list` null and is tried again until the deadline; after that the failure is
    // recorded and the last list returned, so the caller still runs on.
    do {
      list = invoke("list_browser_sources").value("ok", nlohmann::json());
      if (list.is_array() && list.size() == count) return list;
    } while (Clock::now() < deadline);
    ADD_FAILURE() << "tabs listed: " << list.dump();
    return list;
  }
  // invoke() blocks until the command answers, and that answer can depend on a focus change the
  // test has yet to make, hence the second thread. `args` is copied because the caller's temporary
  // is gone by the time the thread reads it.
  std::future<nlohmann::json> open_later(const nlohmann::json& args) {
    return std::async(std::launch::async,
                      [this, args] { return invoke("open_browser_source", args); });
  }
};

TEST_F(BrowserCommands, ListsTheTabsAndProfilesOfConnectedExtensions) {
  start_desktop();
  EXPECT_EQ(invoke("list_browser_sources"), (nlohmann::json{{"ok", nlohmann::json::array()}}));

  // A Chromium with one profile in the session's configuration folder.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // Building a path from a null pointer is undefined, so the test has to stop here.
  ASSERT_NE(config_home, nullptr);
  const auto user_data = std::filesystem::path(config_home) / "chromium";
  std::filesystem::create_directories(user_data);
  // The temporary stream closes at the end of the statement, so the whole file is written before
  // the profiles are asked for.
  std::ofstream(user_data / "Local State")
      << R"({"profile":{"info_cache":{"Default":{"name":"Work"}},"last_active_profiles":["Default"]}})";

  auto extension = connect();
  extension->send(snapshot(
      "org.chromium.chromium",
      {tab(7, "Weekly <b>sync</b>", "meet.example", true), tab(9, "Docs", "docs.example")}));
  tabs(2);
  // The page's own parse keeps the keys in the order they were written.
  EXPECT_EQ(page("return JSON.stringify((await ipc.invoke('list_browser_sources'))[0])"),
            R"({"source_id":"[\"org.chromium.chromium\",\"client-1\",7]",)"
            R"("bundle_id":"org.chromium.chromium","app":"Chromium","title":"Weekly <b>sync</b>",)"
            R"("site":"meet.example","audible":true,"standalone_recording":false,"ordinal":1,)"
            R"("profile":null,"profile_slot":null,"recording":null})");
  EXPECT_EQ(tabs(2)[1]["ordinal"], 2);

  // The snapshot names no profile, so Default is expected without an extension and the browser as
  // unresolved, although a client is connected.
  EXPECT_EQ(page("return JSON.stringify(await ipc.invoke('list_browser_profiles'))"),
            R"([{"bundle_id":"org.chromium.chromium","profiles":[{"dir":"Default",)"
            R"("name":"Work","open":true,"extension":false}],"unresolved":true}])");
  std::filesystem::remove_all(user_data);
}

TEST_F(BrowserCommands, OpeningATabAsksTheExtensionAndPressesTheKeysInItsBrowser) {
  start_desktop();
  auto extension = connect();
  extension->send(snapshot("org.chromium.chromium", nlohmann::json::array({tab(7, "Call")})));
  const auto source_id = tabs(1)[0]["source_id"];

  // Already in front: the extension gets the request, the browser the keys 150 ms on. The mode
  // is matched exactly ("After" is live).
  {
    FakeWindow browser(UiThread::get().display(), "chromium", "Chromium");
    browser.focus();
    // Taken before the command, so the measured gap includes the round trip; a slow machine can
    // only lengthen it and not break the lower bound.
    const auto start = Clock::now();
    EXPECT_EQ(invoke("open_browser_source", {{"sourceId", source_id},
                                             {"mode", "After"},
                                             {"mutePlayback", true},
                                             {"contextProjectId", "p-1"}}),
              (nlohmann::json{{"ok", "sent"}}));
    EXPECT_EQ(extension->receive(), (nlohmann::json{{"context_project_id", "p-1"},
                                                    {"mode", "live"},
                                                    {"mute_playback", true},
                                                    {"tab_id", 7}}));
    ASSERT_TRUE(browser.wait_keys(6, 10s));
    const auto keys = browser.keys();
    EXPECT_GE(keys.front().at - start, 150ms);
    // Index 2 is the third event: r goes down while Shift and Alt are already held.
    EXPECT_EQ(keys[2].keysym, "r");
    EXPECT_TRUE(keys[2].down && keys[2].shift && keys[2].alt);
  }

  // Raised by the extension after its request arrived: the keys follow the raise.
  {
    FakeWindow terminal(UiThread::get().display(), "xterm", "XTerm");
    FakeWindow browser(UiThread::get().display(), "chromium", "Chromium");
    terminal.focus();
    auto answer = open_later({{"sourceId", source_id}, {"mode", "off"}, {"mutePlayback", false}});
    // Receiving the request first proves that it goes out while the terminal still has the focus;
    // only then is the browser raised.
    EXPECT_EQ(extension->receive(),
              (nlohmann::json{{"mode", "off"}, {"mute_playback", false}, {"tab_id", 7}}));
    const auto raised = Clock::now();
    browser.focus();
    EXPECT_EQ(answer.get(), (nlohmann::json{{"ok", "sent"}}));
    ASSERT_TRUE(browser.wait_keys(6, 10s));
    EXPECT_GE(browser.keys().front().at - raised, 150ms);
    EXPECT_TRUE(terminal.keys().empty());
  }
}

TEST_F(BrowserCommands, TheRequestStandsWhenTheGestureCannotBeMade) {
  start_desktop();
  auto extension = connect();
  // No browser identifier: the gesture is meant for Chrome.
  extension->send(snapshot(nullptr, nlohmann::json::array({tab(3, "Call")})));
  const auto source_id = tabs(1)[0]["source_id"];
  FakeWindow chromium(UiThread::get().display(), "chromium", "Chromium");
  chromium.focus();
  const nlohmann::json args{{"sourceId", source_id}, {"mode", "live"}, {"mutePlayback", true}};
  const nlohmann::json request{{"mode", "live"}, {"mute_playback", true}, {"tab_id", 3}};

  const auto start = Clock::now();
  EXPECT_EQ(invoke("open_browser_source", args), (nlohmann::json{{"ok", "not_focused"}}));
  // The command waits at least 2.5 s for a Chrome window to come to the front before it gives up,
  // and the request has gone out all the same.
  EXPECT_GE(Clock::now() - start, 2500ms);
  // Reading this request also clears the queue, so the receive after the second attempt sees that
  // attempt's own request.
  EXPECT_EQ(extension->receive(), request);


  FakeWindow chrome(UiThread::get().display(), "google-chrome", "Google-chrome");
  chrome.focus();
  EXPECT_EQ(invoke("open_browser_source", args), (nlohmann::json{{"ok", "sent"}}));
  EXPECT_EQ(extension->receive(), request);
  ASSERT_TRUE(chrome.wait_keys(6, 10s));
  EXPECT_TRUE(chromium.keys().empty());
}

TEST_F(BrowserCommands, RefusalsSendNothing) {
  start_desktop();
  auto extension = connect();
  extension->send(snapshot("org.chromium.chromium", nlohmann::json::array({tab(7, "Call")})));
  const auto source_id = tabs(1)[0]["source_id"];
  // `error` is compared as a prefix, since the last case ends in a colon and is followed by a
  // reason not spelled out here.
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"sourceId", R"(["org.chromium.chromium","client-1",8])"},
        {"mode", "live"},
        {"mutePlayback", true}},
       "This browser tab is no longer connected"},
      {{{"sourceId", source_id}, {"mode", "live"}},
       "command open_browser_source missing required key mutePlayback"},
      // Required: null is not a flag, unlike for an optional key.
      {{{"sourceId", source_id}, {"mode", "live"}, {"mutePlayback", nullptr}},
       "invalid args `mutePlayback` for command `open_browser_source`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = invoke("open_browser_source", c.args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"].get<std::string>().substr(0, c.error.size()), c.error);
  }
  // One check after the loop covers all three cases, as a request sent by an earlier one would
  // still be waiting to be read.
  EXPECT_TRUE(extension->receive(1).is_null());
}

TEST_F(BrowserCommands, TheRecordViewOpensATabWithTheChosenOptions) {
  start_desktop();
  auto extension = connect();
  extension->send(snapshot("org.chromium.chromium", nlohmann::json::array({tab(7, "Weekly")})));
  // The desktop must know the tab before the panel's button is clicked, since the page is clicked
  // only once and then just watched.
  tabs(1);
  FakeWindow browser(UiThread::get().display(), "chromium", "Chromium");
  browser.focus();
  page("document.querySelector('.sources-panel .panel-head button').click();");
  ASSERT_TRUE(page_until(
      "return String(document.querySelectorAll('#view-record li.browser-tab').length === 1)"));
  EXPECT_EQ(page("return document.querySelector('#view-record li.browser-tab .name').textContent"),
            "Weekly");
  // Lower-case "after" reaches the extension unchanged, whereas "After" in the earlier test became
  // "live".
  page(R"(document.getElementById('record-mode').value = 'after';
          document.getElementById('record-mute').checked = false;
          document.querySelector('#view-record li.browser-tab button.open-tab').click();)");
  EXPECT_EQ(extension->receive(),
            (nlohmann::json{{"mode", "after"}, {"mute_playback", false}, {"tab_id", 7}}));
  EXPECT_TRUE(
      page_until("return String([...document.querySelectorAll('.sources-panel p.note')].some("
                 "(p) => !p.hidden && p.textContent === 'The browser was asked to record the tab.'))"));
  EXPECT_TRUE(browser.wait_keys(6, 10s));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
