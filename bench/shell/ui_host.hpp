#pragma once
// The shell benchmark's process-wide desktop: one private X server and session bus
// (zc_test::DesktopSession) and one thread running GTK, made on first use and kept until
// shutdown(), and scripts run in a web view's page from any other thread.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "zc_test/desktop_session.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell_bench {

using namespace std::chrono_literals;

class UiHost {
 public:
  static UiHost& get();
  // Ends the UI thread, then stops the X server and the bus; nothing when none was started.
  // Call once, at the end of the program.
  static void shutdown();
  // Runs `fn` on the UI thread and waits for it; rethrows what it throws.
  template <class Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }
  void post(std::function<void()> fn);
  GtkApplication* app() const { return app_; }
  const zc_test::DesktopSession& session() const;

 private:
  UiHost();
  GtkApplication* app_ = nullptr;
};

// Runs `body` as the body of an async function in `view`'s page and returns the string it
// returns (anything else as JSON). Throws std::runtime_error with the page's error, or when
// nothing came back within `cap`. Any thread but the UI thread.
std::string page_script(WebKitWebView* view, const std::string& body,
                        std::chrono::milliseconds cap = 120s);
// Waits until `check` (a page script returning "true") holds; throws after `cap`.
void page_until(WebKitWebView* view, const std::string& check, std::chrono::milliseconds cap = 30s);

// A shown top-level window holding `child` (UI thread); pages in a hidden view may be throttled.
GtkWidget* show_in_window(GtkWidget* child);

}  // namespace shell_bench

namespace shell_bench {

// The longest time the UI thread took to come back to a 5 ms timer while this watch lived: a
// stall there delays every view of the process alike.
class UiStallWatch {
 public:
  UiStallWatch();
  ~UiStallWatch();
  UiStallWatch(const UiStallWatch&) = delete;
  UiStallWatch& operator=(const UiStallWatch&) = delete;
  double longest_ms() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell_bench
