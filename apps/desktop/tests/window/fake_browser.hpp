#pragma once
// Stand-ins for the browser-tab gesture's tests and benchmark: a top-level X window carrying a
// browser's WM_CLASS that records the keys pressed in it and can take the input focus, and an X
// server without the XTEST extension. Xlib stays inside fake_browser.cpp.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zc_test/sound_server.hpp"

namespace harkwell_desktop::gesture_testing {

// One key event as the window received it.
struct ReceivedKey {
  bool down = false;
  std::string keysym;  // of the unshifted key: "r", "Shift_L", "Alt_L"
  bool shift = false;  // the modifier state at the event
  bool alt = false;    // Mod1
  std::chrono::steady_clock::time_point at;
};

class FakeWindow {
 public:
  // Maps a 200 x 100 window with WM_CLASS (instance, class) on `display` and waits until it is
  // viewable. Throws std::runtime_error when the display cannot be opened.
  FakeWindow(const std::string& display, const std::string& instance, const std::string& klass);
  // Removes a _NET_ACTIVE_WINDOW it announced, and the window.
  ~FakeWindow();
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;

  // Gives it the input focus (as a browser raising itself without a window manager).
  void focus();
  // Names it in the root's _NET_ACTIVE_WINDOW and gives it the input focus, as a window manager
  // activating it would.
  void activate_as_window_manager();
  // Names it in the root's _NET_ACTIVE_WINDOW only.
  void announce_active();

  // Waits until `count` key events arrived or `limit` passed; whether they did.
  bool wait_keys(std::size_t count, std::chrono::milliseconds limit);
  std::vector<ReceivedKey> keys() const;

 private:
  void read_events();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedKey> keys_;
  bool mapped_ = false;
  bool stop_ = false;
  bool announced_ = false;
  std::thread reader_;
};

// An Xvfb of its own without the XTEST extension.
class ServerWithoutXtest {
 public:
  ServerWithoutXtest();
  // ":<n>".
  const std::string& display() const { return display_; }

 private:
  zc_test::Child server_;
  std::string display_;
};

}  // namespace harkwell_desktop::gesture_testing
