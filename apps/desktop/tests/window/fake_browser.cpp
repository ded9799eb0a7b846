/*
 * Puts an X window on a display and records the key events it receives, and starts an Xvfb without
 * XTEST. One Xlib connection serves both the caller's threads and a reader thread, so once the
 * reader runs, the mutex guards the connection as well as the recorded state. The reader drains
 * events under that lock and then signals the condition variable on which the constructor and the
 * key wait sleep.
 */
#include "fake_browser.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <stdexcept>

namespace harkwell_desktop::gesture_testing {

using namespace std::chrono_literals;

struct FakeWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
};

FakeWindow::FakeWindow(const std::string& display, const std::string& instance,
                       const std::string& klass)
    : impl_(std::make_unique<Impl>()) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open display " + display);
  impl_->display = d;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  impl_->window = w;
  std::string name = instance;
  std::string cls = klass;
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d, w, &hint);
  // Selected before mapping, since a MapNotify sent earlier would be missed and the wait below
  // would time out.
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(d, w);
  XFlush(d);
  reader_ = std::thread([this] { read_events(); });
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, 20s, [&] { return mapped_; }))
    throw std::runtime_error("the fake window was not mapped");
}

FakeWindow::~FakeWindow() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The lock is released first because the reader needs it to see the stop flag. After the join,
  // the connection is used without locking.
  reader_.join();
  Display* d = impl_->display;
  if (announced_) {
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  }
  XDestroyWindow(d, impl_->window);
  XCloseDisplay(d);
}

void FakeWindow::read_events() {
  Display* d = impl_->display;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == MapNotify) {
          mapped_ = true;
        } else if (event.type == KeyPress || event.type == KeyRelease) {
          ReceivedKey key;
          key.at = std::chrono::steady_clock::now();
          key.down = event.type == KeyPress;
          // Index 0 ignores modifiers, so Shift+R is recorded as "r" with shift set. The state
          // predates the event: pressing Shift_L itself reports shift false, releasing it true.
          const KeySym sym = XLookupKeysym(&event.xkey, 0);
          const char* text = XKeysymToString(sym);
          key.keysym = text ? text : "";
          key.shift = (event.xkey.state & ShiftMask) != 0;
          key.alt = (event.xkey.state & Mod1Mask) != 0;
          keys_.push_back(std::move(key));
        }
      }
    }
    changed_.notify_all();
    // Waits unlocked so other threads can use the connection. The 10 ms limit also picks up events
    // that another thread's XSync already moved into Xlib's queue, which the socket would no
    // longer signal.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
}

void FakeWindow::focus() {
  std::lock_guard lock(mutex_);
  XSetInputFocus(impl_->display, impl_->window, RevertToParent, CurrentTime);
  XSync(impl_->display, False);
}

void FakeWindow::announce_active() {
  std::lock_guard lock(mutex_);
  Display* d = impl_->display;
  // Xlib takes format 32 data as longs, even where a long has 64 bits.
  const unsigned long value = impl_->window;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(d, False);
  announced_ = true;
}

void FakeWindow::activate_as_window_manager() {
  // Each call takes the non-recursive mutex itself, so it must not be held here.
  announce_active();
  focus();
}

bool FakeWindow::wait_keys(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts from the window's creation, presses and releases alike: one tapped key makes 2.
  return changed_.wait_for(lock, limit, [&] { return keys_.size() >= count; });
}

std::vector<ReceivedKey> FakeWindow::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

ServerWithoutXtest::ServerWithoutXtest()
    : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-extension", "XTEST"}, true) {
  const auto number = server_.read_line(20s);
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
}

}  // namespace harkwell_desktop::gesture_testing
