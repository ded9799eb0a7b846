/*
 * Brings up one desktop session and a dedicated GTK thread, then lets other threads drive web
 * pages on it. Work is posted to that thread as closures, and results come back through promises
 * and futures, so the calling thread blocks while the main loop keeps running. A stall watch uses
 * the same loop, timing the gaps between ticks of a short timer.
 */
#include "ui_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "harkwell_desktop/shell/gtk_ui.hpp"

namespace shell_bench {

namespace {

struct Process {
  std::unique_ptr<zc_test::DesktopSession> session;
  std::thread ui;
  GMainLoop* loop = nullptr;
};

// Allocated and never deleted, so no destructor runs at exit; destroying a still joinable
// std::thread would terminate the program.
Process& process() {
  static Process* p = new Process();
  return *p;
}

// Shared by the waiting caller and the completion callback, so a result that arrives after the
// caller timed out still has a live promise to land in.
struct ScriptCall {
  std::promise<std::pair<bool, std::string>> result;
};

}  // namespace

UiHost& UiHost::get() {
  static UiHost* host = new UiHost();
  return *host;
}

const zc_test::DesktopSession& UiHost::session() const { return *process().session; }

UiHost::UiHost() {
  auto& p = process();
  p.session = std::make_unique<zc_test::DesktopSession>();
  p.session->apply();
  std::promise<GtkApplication*> started;
  auto done = started.get_future();
  // `started` is borrowed from the constructor's frame, which is why the constructor waits on its
  // future before going on.
  p.ui = std::thread([&started, &p] {
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(nullptr);
      return;
    }
    auto* app = gtk_application_new("com.harkwell.desktop.bench", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    g_application_hold(G_APPLICATION(app));
    p.loop = g_main_loop_new(nullptr, FALSE);
    // Set after `p.loop`, so whoever sees the constructor finish also sees the loop that
    // shutdown() must quit.
    started.set_value(app);
    g_main_loop_run(p.loop);
  });
  app_ = done.get();
  if (!app_) throw std::runtime_error("GTK could not open the benchmark's display");
}

void UiHost::shutdown() {
  // GTK lets go of the display and the bus before their servers stop.
  auto& p = process();
  // The loop is null when nothing was started or GTK failed to initialise; in the latter case the
  // thread has returned by itself and only needs joining.
  if (p.loop) g_main_loop_quit(p.loop);
  if (p.ui.joinable()) p.ui.join();
  p.session.reset();
}

void UiHost::post(std::function<void()> fn) {
  harkwell_desktop::gtk_ui::post(std::move(fn));
}

std::string page_script(WebKitWebView* view, const std::string& body,
                        std::chrono::milliseconds cap) {
  auto call = std::make_shared<ScriptCall>();
  auto answer = call->result.get_future();
  // The inner function captures what `body` returns so it can be turned into text: a string passes
  // unchanged, true becomes "true", and no return value becomes "null".
  const std::string wrapped =
      "const __value = await (async () => {\n" + body +
      "\n})();\n"
      "return typeof __value === 'string' ? __value : JSON.stringify(__value === undefined ? "
      "null : __value);";
  UiHost::get().post([view, call, wrapped] {
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap-allocated shared_ptr passed as user data, so both the error and
          // the success path free it.
          std::unique_ptr<std::shared_ptr<ScriptCall>> c(
              static_cast<std::shared_ptr<ScriptCall>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            (*c)->result.set_value({false, error->message});
            g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          (*c)->result.set_value({true, text ? text : ""});
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<ScriptCall>(call));
  });
  // Giving up here does not cancel the script, which may still be running in the page.
  if (answer.wait_for(cap) != std::future_status::ready)
    throw std::runtime_error("page script timed out");
  auto [ok, text] = answer.get();
  if (!ok) throw std::runtime_error("page script failed: " + text);
  return text;
}

// Page errors and timeouts are both retried, so a check that always throws surfaces only as the
// final timeout. The deadline is tested after an attempt, so the check runs at least once, and
// with a 30 s cap an attempt begun at 29 s may last until about 34 s.
void page_until(WebKitWebView* view, const std::string& check, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    try {
      if (page_script(view, check, 5s) == "true") return;
    } catch (const std::runtime_error&) {
      // A page still loading has no document to run in yet.
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the page never came to: " + check);
    std::this_thread::sleep_for(10ms);
  }
}

GtkWidget* show_in_window(GtkWidget* child) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show_all(window);
  return window;
}

}  // namespace shell_bench

namespace shell_bench {

struct UiStallWatch::State {
  std::atomic<bool> running{true};
  std::atomic<double> longest_ms{0};
  // Not atomic because only the UI thread touches it.
  std::chrono::steady_clock::time_point last;
};

UiStallWatch::UiStallWatch() : state_(std::make_shared<State>()) {
  UiHost::get().run([state = state_] {
    state->last = std::chrono::steady_clock::now();
    // The timer owns its own reference to the state, released by the destroy notify, so a tick
    // after the watch is gone still reads valid memory.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<std::shared_ptr<State>*>(data)->get();
          if (!s->running) return G_SOURCE_REMOVE;
          const auto now = std::chrono::steady_clock::now();
          // The gap includes the timer's own interval: ticks at 100 ms and 145 ms give 45, and an
          // idle loop reads about 5, not 0.
          const double gap = std::chrono::duration<double, std::milli>(now - s->last).count();
          s->last = now;
          if (gap > s->longest_ms) s->longest_ms = gap;
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<State>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  });
}

// Only raises the flag; the timer removes itself at its next tick.
UiStallWatch::~UiStallWatch() { state_->running = false; }

double UiStallWatch::longest_ms() const { return state_->longest_ms; }

}  // namespace shell_bench
