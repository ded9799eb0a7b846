// The browser-tab gesture on the test desktop's X server: which frontmost window counts as the
// browser, the chord and its timing, and the answers when nothing may be posted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fake_browser.hpp"
#include "harkwell_desktop/mac/gesture.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::gesture_testing {
namespace {

using namespace std::chrono_literals;
using mac::Gesture;
using mac::GestureTiming;
using Clock = std::chrono::steady_clock;

std::string x_display() {
  return window_testing::UiThread::get().display();
}

// "down Alt_L", "down Shift_L", "down r+shift+alt", ...
std::vector<std::string> described(const std::vector<ReceivedKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    std::string line = (k.down ? "down " : "up ") + k.keysym;
    if (k.keysym == "r") line += std::string(k.shift ? "+shift" : "") + (k.alt ? "+alt" : "");
    out.push_back(line);
  }
  return out;
}

const std::vector<std::string> kChord{"down Alt_L",     "down Shift_L", "down r+shift+alt",
                                      "up r+shift+alt", "up Shift_L",   "up Alt_L"};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(BrowserGesture, PressesTheChordInTheFocusedBrowserOfTheTable) {
  struct Case {
    std::string instance, klass;
    std::optional<std::string> bundle_id;
  };
  const std::vector<Case> cases{
      {"chromium", "Chromium", "org.chromium.chromium"},
      {"brave-browser", "Brave-browser", "com.brave.browser"},
      // No identifier, or one the table does not hold: the Chrome entry is meant.
      {"google-chrome", "Google-chrome", std::nullopt},
      {"google-chrome", "Google-chrome", "org.mozilla.firefox"},
      // Only the class names the entry.
      {"main-window", "Microsoft-edge", "com.microsoft.edgemac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.klass + " / " + c.bundle_id.value_or("(none)"));
    FakeWindow browser(x_display(), c.instance, c.klass);
    browser.focus();
    const auto start = Clock::now();
    EXPECT_EQ(mac::post_gesture(c.bundle_id, x_display()), Gesture::sent);
    ASSERT_TRUE(browser.wait_keys(6, 10s));
    const auto keys = browser.keys();
    EXPECT_EQ(described(keys), kChord);
    // The browser gets its settling time before the first key.
    EXPECT_GE(ms_between(start, keys.front().at), 150.0);
  }
}

TEST(BrowserGesture, AnotherFrontmostApplicationGetsNoKeys) {
  FakeWindow browser(x_display(), "google-chrome", "Google-chrome");
  FakeWindow terminal(x_display(), "xterm", "XTerm");
  terminal.focus();
  const auto start = Clock::now();
  EXPECT_EQ(mac::post_gesture("com.google.chrome", x_display()), Gesture::not_focused);
  EXPECT_GE(ms_between(start, Clock::now()), 2500.0);

  // Another browser of the table in front is not the one asked for.
  FakeWindow chromium(x_display(), "chromium", "Chromium");
  chromium.focus();
  GestureTiming short_wait;
  short_wait.deadline = 300ms;
  EXPECT_EQ(mac::post_gesture("com.google.chrome", x_display(), short_wait), Gesture::not_focused);

  for (const auto* window : {&browser, &terminal, &chromium}) EXPECT_TRUE(window->keys().empty());
}

TEST(BrowserGesture, WaitsForTheBrowserToComeToTheFront) {
  // Through the input focus, and through a window manager's announcement of the active window
  // (which wins over the focus).
  for (const bool window_manager : {false, true}) {
    SCOPED_TRACE(window_manager ? "_NET_ACTIVE_WINDOW" : "input focus");
    FakeWindow browser(x_display(), "chromium", "Chromium");
    FakeWindow terminal(x_display(), "xterm", "XTerm");
    terminal.focus();
    auto pending = std::async(
        std::launch::async, [] { return mac::post_gesture("org.chromium.chromium", x_display()); });
    ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    const auto raised = Clock::now();
    if (window_manager)
      browser.activate_as_window_manager();
    else
      browser.focus();
    EXPECT_EQ(pending.get(), Gesture::sent);
    ASSERT_TRUE(browser.wait_keys(6, 10s));
    EXPECT_EQ(described(browser.keys()), kChord);
    EXPECT_GE(ms_between(raised, browser.keys().front().at), 150.0);
    EXPECT_TRUE(terminal.keys().empty());
  }
}

TEST(BrowserGesture, AWindowManagersActiveWindowOutranksTheFocus) {
  FakeWindow browser(x_display(), "chromium", "Chromium");
  FakeWindow terminal(x_display(), "xterm", "XTerm");
  terminal.announce_active();
  browser.focus();
  GestureTiming short_wait;
  short_wait.deadline = 300ms;
  EXPECT_EQ(mac::post_gesture("org.chromium.chromium", x_display(), short_wait),
            Gesture::not_focused);
  EXPECT_TRUE(browser.keys().empty());
}

TEST(BrowserGesture, NeedsPermissionWithoutADisplayOrXtest) {
  FakeWindow browser(x_display(), "google-chrome", "Google-chrome");
  browser.focus();
  ServerWithoutXtest bare;
  // A deadline no test outlives: the answer must come without waiting for the browser.
  GestureTiming long_wait;
  long_wait.deadline = 600s;
  for (const auto& display : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(), bare.display(), std::string(":65000")}) {
    SCOPED_TRACE(display.value_or("(unset)"));
    EXPECT_EQ(mac::post_gesture("com.google.chrome", display, long_wait),
              Gesture::needs_permission);
  }
  EXPECT_TRUE(browser.keys().empty());
}

}  // namespace
}  // namespace harkwell_desktop::gesture_testing
