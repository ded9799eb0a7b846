// The browser-tab gesture on X11: the frontmost window found through the window manager's
// _NET_ACTIVE_WINDOW or the input focus, Alt+Shift+R posted through XTEST.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "harkwell_desktop/mac/gesture.hpp"
#include "zc_capture_macos/grouping.hpp"
#include "zc_runtime/log.hpp"

namespace harkwell_desktop::mac {

namespace grouping = zc_capture_macos::grouping;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultBrowser = "com.google.chrome";

// Xlib reports a failed request (a window that closed while we read it) to one process-wide
// handler whose default ends the process. Ours swallows the errors of the gesture's own
// connections and hands every other display's to the handler it replaced (GTK's, in the
// desktop), so it is installed once and never removed.
std::mutex g_displays_mutex;
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_displays_mutex);
    if (g_displays.count(display)) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

class Connection {
 public:
  explicit Connection(const std::string& name) {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    display_ = XOpenDisplay(name.c_str());
    if (display_) {
      std::lock_guard lock(g_displays_mutex);
      g_displays.insert(display_);
    }
  }
  ~Connection() {
    if (!display_) return;
    XCloseDisplay(display_);
    std::lock_guard lock(g_displays_mutex);
    g_displays.erase(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }

 private:
  Display* display_ = nullptr;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool entry_is(std::string_view entry_id, const std::string& target) {
  return !entry_id.empty() && grouping::browser_bundle_id(ascii_lower(entry_id)) == target;
}

// One 32-bit item of a window's property, or none.
std::optional<unsigned long> property_item(Display* d, Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (actual == type && format == 32 && count == 1)
      value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return value;
}

class Frontmost {
 public:
  Frontmost(Display* d, std::string target)
      : d_(d),
        root_(DefaultRootWindow(d)),
        active_(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
        pid_(XInternAtom(d, "_NET_WM_PID", False)),
        target_(std::move(target)) {
    // A window manager announces a new active window on the root: the wait wakes for it.
    XSelectInput(d_, root_, PropertyChangeMask);
  }

  // Whether the frontmost window belongs to the target browser.
  bool is_target() {
    Window w = None;
    if (const auto active = property_item(d_, root_, active_, XA_WINDOW)) w = *active;
    if (w == None) {
      int revert = 0;
      XGetInputFocus(d_, &w, &revert);
    }
    // The focus may sit in a child of the application's top-level window.
    for (int depth = 0; w != None && w != PointerRoot && w != root_ && depth < 16; ++depth) {
      if (const auto known = judged_.find(w); known != judged_.end()) return known->second;
      const auto verdict = judge(w);
      if (verdict) {
        judged_[w] = *verdict;
        return *verdict;
      }
      Window root = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

  // Waits up to `limit`, returning early when a root property changes.
  void wait(std::chrono::milliseconds limit) {
    XFlush(d_);
    pollfd fd{ConnectionNumber(d_), POLLIN, 0};
    if (XPending(d_) == 0) ::poll(&fd, 1, static_cast<int>(limit.count()));
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
    }
  }

 private:
  // True or false for a window that names its application; none for one that does not.
  std::optional<bool> judge(Window w) {
    std::optional<bool> verdict;
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d_, w, &hint)) {
      verdict = (hint.res_name && entry_is(hint.res_name, target_)) ||
                (hint.res_class && entry_is(hint.res_class, target_));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (*verdict) return verdict;
    }
    if (const auto pid = property_item(d_, w, pid_, XA_CARDINAL); pid && *pid > 0) {
      const auto identity = grouping::identify(static_cast<std::int32_t>(*pid));
      return identity.bundle_id && entry_is(*identity.bundle_id, target_);
    }
    return verdict;
  }

  Display* d_;
  Window root_;
  Atom active_;
  Atom pid_;
  std::string target_;
  std::map<Window, bool> judged_;
};

KeyCode keycode(Display* d, std::initializer_list<KeySym> choices) {
  for (const KeySym sym : choices) {
    if (const KeyCode code = XKeysymToKeycode(d, sym)) return code;
  }
  return 0;
}

void post_chord(Display* d, const GestureTiming& timing) {
  const KeyCode alt = keycode(d, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
  const KeyCode shift = keycode(d, {XK_Shift_L, XK_Shift_R});
  const KeyCode r = keycode(d, {XK_r, XK_R});
  const auto press = [d](KeyCode code, bool down) {
    if (code) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  };
  press(alt, true);
  press(shift, true);
  press(r, true);
  XSync(d, False);
  std::this_thread::sleep_for(timing.key_gap);
  press(r, false);
  press(shift, false);
  press(alt, false);
  XSync(d, False);
  std::this_thread::sleep_for(timing.key_gap);
}

}  // namespace

std::string gesture_target(const std::optional<std::string>& bundle_id) {
  if (bundle_id && grouping::is_browser_bundle_id(*bundle_id)) return *bundle_id;
  return std::string(kDefaultBrowser);
}

Gesture post_gesture(const std::optional<std::string>& bundle_id,
                     const std::optional<std::string>& display, const GestureTiming& timing) {
  const auto log = zc_runtime::logger("harkwell_desktop");
  if (!display || display->empty()) {
    log->warn("browser gesture: no X display; keyboard events cannot be posted");
    return Gesture::needs_permission;
  }
  Connection connection(*display);
  Display* d = connection.get();
  if (!d) {
    log->warn("browser gesture: the X display cannot be opened; keyboard events cannot be posted");
    return Gesture::needs_permission;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    log->warn("browser gesture: the X server has no XTEST; keyboard events cannot be posted");
    return Gesture::needs_permission;
  }
  const auto deadline = Clock::now() + timing.deadline;
  Frontmost frontmost(d, gesture_target(bundle_id));
  while (!frontmost.is_target()) {
    if (Clock::now() >= deadline) return Gesture::not_focused;
    frontmost.wait(timing.poll);
  }
  std::this_thread::sleep_for(timing.settle);
  post_chord(d, timing);
  return Gesture::sent;
}

Gesture gesture(const std::optional<std::string>& bundle_id) {
  const char* display = std::getenv("DISPLAY");
  return post_gesture(bundle_id, display ? std::optional<std::string>(display) : std::nullopt);
}

}  // namespace harkwell_desktop::mac
