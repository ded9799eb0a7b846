#pragma once
// The key gesture that makes a browser start recording the tab it was just asked to bring to the
// front: once the browser is the frontmost application, Alt+Shift+R is pressed in it. On Linux
// this is X11: the frontmost window is the root's _NET_ACTIVE_WINDOW when a window manager sets
// it, else the window holding the input focus; the keys are posted through the XTEST extension.
// Blocking (it sleeps and polls for up to about 2.7 s): call it on the blocking pool. Safe from
// any thread; each call opens its own display connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "harkwell_desktop/mac/app_icon.hpp"

namespace harkwell_desktop::mac {

using namespace std::chrono_literals;

struct GestureTiming {
  std::chrono::milliseconds deadline = 2500ms;  // for the browser to become frontmost
  std::chrono::milliseconds poll = 80ms;        // between looks at the frontmost window
  std::chrono::milliseconds settle = 150ms;     // after it is frontmost, before the keys
  std::chrono::milliseconds key_gap = 20ms;     // after the key-down and after the key-up
};

// The identifier the gesture looks for: `bundle_id` when it is a browser of the native host's
// identifier table, else "com.google.chrome" (also for none).
std::string gesture_target(const std::optional<std::string>& bundle_id);

// Presses Alt+Shift+R in the browser `bundle_id` (see gesture_target) on the X display
// `display` (an X display name; none: no X server). Answers needs_permission at once, posting
// nothing, when there is no display or it lacks XTEST; not_focused when no window of the browser
// became frontmost before the deadline; sent once the keys were posted (a key the keyboard map
// lacks is left out). A window is the browser's when its WM_CLASS instance or class (ASCII lower
// case) is a desktop entry that the identifier table maps to it, or when the desktop entry of
// its _NET_WM_PID's application does. Never throws.
Gesture post_gesture(const std::optional<std::string>& bundle_id,
                     const std::optional<std::string>& display, const GestureTiming& timing = {});

// post_gesture on this process's DISPLAY (none when unset or empty).
Gesture gesture(const std::optional<std::string>& bundle_id);

}  // namespace harkwell_desktop::mac
