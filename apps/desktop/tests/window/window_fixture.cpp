/*
 * Keeps GTK and the web view on the main thread and runs the tests on a second thread, with work
 * posted from one to the other. The main function fills the process-wide state before the second
 * thread exists. The fixture then starts a Desktop over an engine, and page commands funnel into
 * script, which runs JavaScript in the web view and hands its string back through a future. The
 * helpers that click, read and poll the page are layers over script, while typed text goes in as
 * GTK events. Waits happen on the test thread, so the UI loop stays free to do the work being
 * waited for.
 */
#include "window_fixture.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "harkwell_desktop/platform/keychain.hpp"
#include "harkwell_desktop/shell/gtk_ui.hpp"
#include "harkwell_desktop/shell/web_view.hpp"
#include "zc_test/desktop_session.hpp"

namespace harkwell_desktop::window_testing {

namespace {

// State shared by both threads. run_tests fills it in before it starts the test thread, and
// starting a thread makes the earlier writes visible to it, so no lock is needed.
struct Process {
  std::unique_ptr<zc_test::DesktopSession> session;
  GMainLoop* loop = nullptr;
  UiThread* ui = nullptr;
};

Process& process() {
  // The object is allocated on first use and never deleted, so no static destructor runs for it at
  // process exit.
  static Process* p = new Process();
  return *p;
}

}  // namespace

// Throws until run_tests has set ui, so a fixture built under another main fails with a message
// rather than a null reference.
UiThread& UiThread::get() {
  if (!process().ui) throw std::runtime_error("the window tests' main has not started the desktop");
  return *process().ui;
}

UiThread::UiThread(GtkApplication* app, std::string bus_address, std::string display)
    : app_(app), bus_address_(std::move(bus_address)), display_(std::move(display)) {}

// Returns early with gtest's status when listing tests and with 1 when GTK cannot start. A full
// run ends the process here with the tests' status instead of returning to the caller.
int UiThread::run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest's discovery) needs no desktop.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  auto& p = process();
  // The private session is applied before gtk_init_check because GTK opens its display during
  // initialisation.
  p.session = std::make_unique<zc_test::DesktopSession>();
  p.session->apply();
  // GTK and WebKit run on this, the process's main thread, as in the program; the tests run on
  // a thread of their own and hand work to this one.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("GTK could not open the test display\n", stderr);
    return 1;
  }
  auto* app = gtk_application_new("com.harkwell.desktop.tests", G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(app), nullptr, nullptr);
  // The application is registered and held, but g_application_run is not called: the loop that
  // drives GTK is p.loop, and the end of the tests is what stops it.
  g_application_hold(G_APPLICATION(app));
  p.ui = new UiThread(app, p.session->bus_address(), p.session->display());
  p.loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  // The thread borrows status and p by reference, which holds because run_tests joins it before
  // either goes out of scope.
  std::thread tests([&status, &p] {
    status = RUN_ALL_TESTS();
    // The quit is handed to the default context that the main thread is running. G_SOURCE_REMOVE
    // makes it a one-time callback.
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        p.loop);
  });
  g_main_loop_run(p.loop);
  // The join makes the test thread's write to status visible before it is read below.
  tests.join();
  // GTK no longer reads from the display or the bus: their servers can go (they would otherwise
  // hold the output that ctest reads).
  p.session.reset();
  // _Exit skips static destructors, exit handlers and the flushing of stdio, so buffered test
  // output has to be flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
  return status;
}

// Hidden choosers are passed over, and if several are visible the last in GTK's list wins. The
// returned widget is borrowed: the caller holds no reference and must not use it after the dialog
// is destroyed.
GtkWidget* shown_file_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  // Frees the list nodes alone; the windows in them belong to GTK.
  g_list_free(windows);
  return found;
}

// std::function needs a copyable callable, which is why run, script and snapshot_page keep their
// move-only promises and tasks behind a shared_ptr.
void UiThread::post(std::function<void()> fn) {
  harkwell_desktop::gtk_ui::post(std::move(fn));
}

// Members are initialised in the order the class declares them, so exited_ must stay declared
// before exit_code_, which takes its future.
WindowTest::WindowTest()
    : dir_("zc-window"),
      rt_(zc_runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}),
      capture_(zc_test::InProcessCapture::create(1.0)),
      exit_code_(exited_.get_future().share()) {
  rt_.start();
  account::AccountOptions account;
  account.keychain = std::make_shared<platform::MemoryKeychain>();
  account_ = account::AccountClient::create(rt_.executor(), std::move(account));
}

// The order matters: sessions are stopped while the runtime still works, the desktop is destroyed
// on the UI thread that created it, then the runtime stops and the engine is ended.
WindowTest::~WindowTest() {
  if (engine_) {
    for (const auto& row : engine_->sessions(true)) {
      // One session that fails to stop must not keep the others from being stopped, and an
      // exception leaving a destructor would terminate the test program.
      try {
        engine_->stop_session(row.id, "user");
      } catch (const std::exception&) {
      }
    }
  }
  if (desktop_) UiThread::get().run([this] { desktop_.reset(); });
  rt_.stop();
  // The data folder goes with the fixture: the engine has ended first.
  if (!zc_engine::end_engine(engine_)) ADD_FAILURE() << "the engine did not end within 30 s";
}

// The data folder, host registration, bridge and updater settings override what the caller passed.
// A caller's own start_engine is kept, but then the settings and hooks below do not apply and
// engine_ stays null unless that function sets it, which wait_status depends on.
void WindowTest::start_desktop(main::DesktopOptions options) {
  options.data_dir = data_dir();
  options.register_native_host = options.program_path.has_value();
  options.start_bridge = false;
  options.start_updater = false;
  if (!options.start_engine) {
    options.start_engine = [this](boost::asio::any_io_executor executor,
                                  const std::filesystem::path& dir, zc_core::config::Config config,
                                  std::optional<zc_engine::AccountAsr> managed) {
      // No service is reached: no product service address, no online transcription.
      config.service.env = "local";
      config.service.local_url = "";
      config.local_asr.online = false;
      // The page in English, which the tests read, unless a test asks for another language.
      config.output_lang = "en";
      // Runs after the offline defaults so that a test can undo them, as transcribe_with_peer does
      // when it turns online transcription back on.
      adjust_config(config);
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      // The capture is set first, so an override sees it and may replace it.
      adjust_engine_options(engine_options);
      engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                    nullptr, nullptr, std::move(managed),
                                                    std::move(engine_options));
      return engine_;
    };
  }
  // A promise takes one value and throws on a second. Swallowing that keeps the first code: after
  // exit(0) and then exit(3), exit_code_ still gives 0.
  options.exit = [this](int code) {
    try {
      exited_.set_value(code);
    } catch (const std::future_error&) {
    }
  };
  // Capturing by reference works because run blocks until the lambda has finished. The wait for
  // the page comes after it, once the UI thread is free again to load the page.
  UiThread::get().run([&] {
    desktop_ =
        std::make_unique<main::Desktop>(UiThread::get().app(), rt_, account_, std::move(options));
    desktop_->setup();
  });
  wait_page_ready();
}

// Waits in two stages, up to 30 s for the load and then page_until's own cap for the views. A
// failed ASSERT returns from this helper alone, so the calling test goes on unless it checks for a
// fatal failure.
void WindowTest::wait_page_ready() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!desktop_->web_view().loaded()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the page did not finish loading";
    std::this_thread::sleep_for(5ms);
  }
  // The page has built its views once main.js marks the document ready: it reads the language
  // first, so a complete document alone does not mean built views.
  ASSERT_TRUE(
      page_until("return String(typeof window.__harkwellDeliver === 'function' && "
                 "document.readyState === 'complete' && "
                 "document.documentElement.dataset.ready === 'true')"));
}

// The events go straight into gtk_main_do_event in one UI-thread task. The web page handles them
// later in its own process, so a caller must wait for the effect, as type_into does.
void WindowTest::type_text(const std::string& text) {
  UiThread::get().run([&] {
    GtkWidget* view = desktop_->web_view().widget();
    GdkWindow* window = gtk_widget_get_window(desktop_->window());
    GdkDevice* keyboard =
        gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // The private desktop has no window manager to hand the window the keyboard: it gets the
    // focus as the X server would announce it, and the view takes it within the window.
    gtk_widget_grab_focus(view);
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    // The key events below do the same.
    focus->focus_change.window = GDK_WINDOW(g_object_ref(window));
    focus->focus_change.send_event = TRUE;
    focus->focus_change.in = TRUE;
    gdk_event_set_device(focus, keyboard);
    gtk_main_do_event(focus);
    gdk_event_free(focus);
    for (const char c : text) {
      const guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(c));
      GdkKeymapKey* keys = nullptr;
      gint n_keys = 0;
      guint16 code = 0;
      guint state = 0;
      // Finds the physical key that yields the character. On a US layout 'a' is level 0 of its key
      // and 'A' is level 1 of the same key, so 'A' is sent with the Shift state. A character the
      // layout lacks keeps keycode 0 and goes by its keyval.
      if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n_keys) && n_keys > 0) {
        code = static_cast<guint16>(keys[0].keycode);
        if (keys[0].level == 1) state = GDK_SHIFT_MASK;
      }
      g_free(keys);
      for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
    }
  });
}

// False covers a timeout of 20 s, a snapshot WebKit could not make and a file that could not be
// written.
bool WindowTest::snapshot_page(const std::filesystem::path& png) {
  struct Call {
    std::promise<bool> saved;
    std::string path;
  };
  // Shared between this function and the callback: if the wait below gives up, a late callback
  // still has a live promise to set.
  auto call = std::make_shared<Call>();
  call->path = png.string();
  auto saved = call->saved.get_future();
  UiThread::get().post([this, call] {
    // WebKit renders the snapshot from the page itself, so it shows what the page holds now,
    // not the window's last drawn frame.
    webkit_web_view_get_snapshot(
        desktop_->web_view().view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap-allocated shared_ptr that travelled through the void pointer, so
          // it is released on whichever path the callback leaves.
          std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool ok = false;
          if (surface) {
            ok = cairo_surface_write_to_png(surface, (*c)->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          (*c)->saved.set_value(ok);
        },
        new std::shared_ptr<Call>(call));
  });
  if (saved.wait_for(20s) != std::future_status::ready) return false;
  return saved.get();
}

void WindowTest::await_microphone_capture(const std::string& microphone) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (capture_->running(microphone) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the microphone never started";
    std::this_thread::sleep_for(10ms);
  }
}

// Reads the store before looking at the clock, so even a zero cap gets one check. A row that does
// not exist yet counts as not there and is polled again.
bool WindowTest::wait_status(const std::string& id, const std::string& status,
                             std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    const auto row = engine_->store()->session(id);
    if (row && row->status == status) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A string comes back as it is and other values as JSON: "return 'ok';" gives ok, "return {a: 1};"
// gives {"a":1}, and a body that returns nothing gives null. A timeout ends the wait but not the
// script, whose effects may still reach the page.
ScriptResult WindowTest::script(const std::string& body, std::chrono::milliseconds cap) {
  struct Call {
    std::promise<ScriptResult> result;
  };
  auto call = std::make_shared<Call>();
  auto answer = call->result.get_future();
  const std::string wrapped =
      "const ipc = await import('harkwell://app/ipc.js');\n"
      "const __value = await (async () => {\n" +
      body +
      "\n})();\n"
      "return typeof __value === 'string' ? __value : JSON.stringify(__value === undefined ? "
      "null : __value);";
  UiThread::get().post([this, call, wrapped] {
    auto* holder = new std::shared_ptr<Call>(call);
    // The length of -1 marks a NUL-terminated body. The null world name selects the page's own
    // script world, so globals such as window.__picked last from one call to the next. The
    // callback fires once the async function's promise settles.
    webkit_web_view_call_async_javascript_function(
        desktop_->web_view().view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          ScriptResult r;
          // An exception thrown in the body or a rejected promise arrives here as a GError, giving
          // ok = false with its message as the value.
          if (error) {
            r.value = error->message;
            g_error_free(error);
          } else {
            gchar* text = jsc_value_to_string(value);
            r.ok = true;
            r.value = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          (*c)->result.set_value(std::move(r));
        },
        holder);
  });
  if (answer.wait_for(cap) != std::future_status::ready) return {false, "script timed out"};
  return answer.get();
}

// EXPECT lets the test carry on after a failure, and the caller then receives the error message in
// place of a result.
std::string WindowTest::page(const std::string& body, std::chrono::milliseconds cap) {
  auto r = script(body, cap);
  EXPECT_TRUE(r.ok) << r.value << "\nin: " << body;
  return r.value;
}

// Name and arguments are dumped as JSON, which also quotes them as script literals. An error with
// a code becomes an object with code and requestId, any other just its message. Text that is not
// JSON parses to a discarded value instead of throwing.
nlohmann::json WindowTest::invoke(const std::string& name, const nlohmann::json& args) {
  const auto text = page("try { return {ok: await ipc.invoke(" + nlohmann::json(name).dump() +
                         ", " + args.dump() +
                         ")}; } catch (e) { return {error: e.code ? {code: e.code, requestId: "
                         "e.requestId} : e.message}; }");
  return nlohmann::json::parse(text, nullptr, false);
}

void WindowTest::show_recordings() {
  page("document.querySelector('#nav button[data-view=\"recordings\"]').click(); return 'ok';");
  // The check itself has an effect: it clicks Refresh as soon as the button exists and then
  // reports true, which ends the polling. It does not wait for the refreshed list to arrive.
  ASSERT_TRUE(page_until(R"(
      const b = [...document.querySelectorAll('#view-recordings .list-panel button')]
        .find((x) => x.textContent === 'Refresh');
      if (!b) return 'false'; b.click(); return 'true';
    )"));
}

void WindowTest::show_settings(const std::string& title) {
  page("document.querySelector('#nav button[data-view=\"settings\"]').click(); return 'ok';");
  // A script expression that finds the tab by its exact text. It is evaluated again in each script
  // below, so no element has to be kept between calls.
  const std::string tab =
      "[...document.querySelectorAll('#view-settings [role=tab]')].find((t) => t.textContent === " +
      nlohmann::json(title).dump() + ")";
  ASSERT_EQ(page("const t = " + tab + "; if (!t) return 'missing'; t.click(); return 'ok';"), "ok")
      << "Settings has no panel " << title;
  // The panel says it is busy from the click until it has read its state.
  ASSERT_TRUE(page_until("const box = document.getElementById(" + tab +
                         ".getAttribute('aria-controls'));"
                         "return String(!box.hidden && !box.hasAttribute('aria-busy'));"))
      << "the panel " << title << " did not show its state";
}

// A script that fails or takes over 2 s counts as not true yet and is tried again, which lets
// checks touch elements that do not exist so far. The clock is read after each attempt, so the
// wait can overrun cap by about one attempt.
bool WindowTest::page_until(const std::string& check, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    auto r = script(check, 2s);
    if (r.ok && r.value == "true") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

nlohmann::json WindowTest::stored_config() const {
  std::ifstream in(data_dir() / "config.json");
  // With exceptions off, a missing or half-written file parses to a discarded value, which is not
  // an object and so becomes the empty one.
  const auto c = nlohmann::json::parse(in, nullptr, false);
  return c.is_object() ? c : nlohmann::json::object();
}

std::string WindowTest::element_text(const std::string& expression) {
  return page("const el = " + expression + "; return el ? el.textContent : '(none)';");
}

// The expression in input is evaluated several times, so it must pick the same element each time
// and have no side effects. Focus is checked first because type_text sends its keys to whatever
// holds it.
void WindowTest::type_into(const std::string& input, const std::string& typed) {
  ASSERT_EQ(page(input + ".value = ''; " + input +
                 ".focus(); return String(document.activeElement === " + input + ");"),
            "true");
  // With an empty string no key is sent: the field was cleared by assigning value, which fires no
  // input event in the page.
  if (!typed.empty()) type_text(typed);
  ASSERT_TRUE(
      page_until("return String(" + input + ".value === " + nlohmann::json(typed).dump() + ");"))
      << "the field holds: " << page("return " + input + ".value;");
}

}  // namespace harkwell_desktop::window_testing
