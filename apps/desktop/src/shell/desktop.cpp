/*
 * Carries the desktop app from start to exit. setup() builds the window, blocks the UI thread
 * while start_up() brings up config, engine and local API on the runtime, then fills AppState and
 * opens the way for commands. Until shared_.state is set, page commands are answered with an
 * error, so it is set before the page loads. Coroutines on the runtime carry engine events and
 * browser source changes into events_ for the page. Quitting from menu, tray, window or updater
 * ends in quit(), which shuts the engine down in the background and posts the exit callback to the
 * UI thread.
 */
#include "harkwell_desktop/main/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <system_error>

#include "harkwell_desktop/native_host.hpp"
#include "harkwell_desktop/shell/browser_sources_events.hpp"
#include "harkwell_desktop/shell/desktop_shell.hpp"
#include "harkwell_desktop/shell/gtk_ui.hpp"
#include "harkwell_desktop/shell/menus.hpp"
#include "harkwell_desktop/shell/tray.hpp"
#include "harkwell_desktop/shell/web_view.hpp"
#include "harkwell_desktop/shell/window_geometry.hpp"
#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/updater/app_updater.hpp"
#include "../updater/build_config.hpp"
#include "zc_core/config/ui_lang.hpp"
#include "zc_local_api/runtime.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

// Runs `fn` on the UI thread (the default main context) without waiting.
void run_editing_command(WebView& view, const char* command) {
  webkit_web_view_execute_editing_command(view.view(), command);
}

}  // namespace

Desktop::Desktop(GtkApplication* app, zc_runtime::Runtime& runtime,
                 std::shared_ptr<account::AccountClient> account, DesktopOptions options)
    : app_(app), runtime_(runtime), account_(std::move(account)), options_(std::move(options)),
      events_(std::make_shared<UiEvents>()),
      quitting_(std::make_shared<std::atomic<bool>>(false)) {
  // The default is filled in only when the caller brought no way to start the engine, so a
  // supplied one is used as it is.
  if (!options_.start_engine) {
    options_.start_engine = [](boost::asio::any_io_executor executor,
                               const std::filesystem::path& data_dir, zc_core::config::Config config,
                               std::optional<zc_engine::AccountAsr> managed) {
      return zc_engine::Engine::start_with_managed_account(std::move(executor), data_dir,
                                                           std::move(config), std::move(managed));
    };
  }
  shared_.account = account_;
  shared_.executor = runtime_.executor();
  shared_.post_ui = gtk_ui::post;
}

// The dialog goes first: it is destroyed along with its parent window, so the other order could
// leave quit_question_ pointing at a dead widget. The window goes before web_view_, whose widget
// it contains.
Desktop::~Desktop() {
  if (quit_question_) gtk_widget_destroy(quit_question_);
  quit_question_ = nullptr;
  tray_.reset();
  if (window_) gtk_widget_destroy(window_);
  web_view_.reset();
}

void Desktop::build_window() {
  web_view_ = std::make_unique<WebView>(
      events_, [this](std::string_view name, std::string_view body, Reply reply) {
        // Commands wait for the setup hook: it blocks this thread until the state exists.
        if (!shared_.state) {
          // The page gets its answer at once; the command is not kept for later.
          reply(Answer::error("Harkwell is starting"));
          return true;
        }
        return dispatch_command(shared_, name, body, std::move(reply));
      });
  // Holds a plain pointer, so the function may be called only while web_view_ exists.
  shared_.open_channel = [view = web_view_.get()](std::uint64_t id) {
    return view->open_channel(id);
  };
  window_ = gtk_application_window_new(app_);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), "Harkwell");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 760);
  GdkGeometry geometry{};
  geometry.min_width = 720;
  geometry.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The size and maximized state the user left it in last time, before it is first shown.
  window_geometry::keep(GTK_WINDOW(window_), options_.data_dir, geometry.min_width,
                        geometry.min_height);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // Packed from the end and set to expand, so the view fills the space that the menu bar, packed
  // from the start later on, leaves above it.
  gtk_box_pack_end(GTK_BOX(box_), web_view_->widget(), TRUE, TRUE, 0);
  // Closing hides the window while a tray can bring it back; without one nothing could, so it
  // quits (asking first while recordings run).
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Desktop*>(data);
                     // A tray object alone is not enough: without a connected host no icon is
                     // shown, and a hidden window could not be reached.
                     if (self->tray_ && self->tray_->host_connected()) {
                       gtk_widget_hide(window);
                     } else {
                       self->request_quit();
                     }
                     // TRUE keeps GTK from destroying the window by default; window_ stays valid
                     // whether it was hidden or a quit was asked for.
                     return TRUE;
                   }),
                   this);
  gtk_widget_show_all(window_);
}

// Builds the menus in the given language, at setup and again on a language change. The actions
// hold this object and its window by plain pointer, so the menus must not outlive them.
void Desktop::apply_menus(l10n::Lang lang) {
  MenuActions actions;
  auto* window = GTK_WINDOW(window_);
  actions.about = [window] { show_about(window); };
  actions.quit = [this] { request_quit(); };
  actions.close_window = [window] {
    // The same path as the window's close button.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free() drops a reference to the event's window. Without the extra one taken here,
    // the live window would lose a reference on each use of the menu item.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  actions.undo = [this] { run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_UNDO); };
  actions.redo = [this] { run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_REDO); };
  actions.cut = [this] { run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_CUT); };
  actions.copy = [this] { run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_COPY); };
  actions.paste = [this] { run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_PASTE); };
  actions.select_all = [this] {
    run_editing_command(*web_view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  };
  actions.fullscreen = [window] {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    // The state is read from the window itself, so the toggle is right even if the window manager
    // changed it. There is no GdkWindow before the widget is realized, hence the null check.
    if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) {
      gtk_window_unfullscreen(window);
    } else {
      gtk_window_fullscreen(window);
    }
  };
  actions.minimize = [window] { gtk_window_iconify(window); };
  actions.zoom = [window] {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  };
  GtkWidget* bar = build_app_menu(actions, lang);
  // Later calls move the new items into the existing bar, which keeps its place in box_; only the
  // first call packs a bar.
  if (menu_bar_) {
    replace_app_menu_items(menu_bar_, bar);
  } else {
    menu_bar_ = bar;
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(menu_bar_);
  if (tray_) tray_->set_menu(build_tray_menu([this](std::string_view id) { on_tray_menu(id); },
                                             lang));
}

// Runs on the runtime while setup() blocks the UI thread, so nothing in here may wait for work
// posted to that thread.
boost::asio::awaitable<std::shared_ptr<zc_local_api::runtime::Runtime>> Desktop::start_up() {
  // A first start speaks the user's language where the page and menus have it.
  zc_core::config::Config first;
  first.output_lang = zc_core::config::first_start_output_lang(
      [](const char* name) -> const char* { return std::getenv(name); });
  auto config = zc_core::config::Config::load_or_init(options_.data_dir, first);
  // Set before the engine starts, so the user's choice already holds during its start.
  telemetry::set_diagnostics_enabled(config.diagnostics_enabled);
  auto managed = account_ ? account_->managed_service() : std::nullopt;
  // The config is moved into the engine; from here on settings are read through engine->config().
  auto engine = options_.start_engine(runtime_.executor(), options_.data_dir, std::move(config),
                                      std::move(managed));
  telemetry::init_analytics(std::string(updater::build::app_version()), options_.data_dir, runtime_.executor());
  {
    const auto settings = engine->config();
    telemetry::track("app_opened", {{"asr_online", settings.local_asr.online},
                                    {"local_fallback_enabled", settings.local_asr.enabled}});
  }
  std::optional<std::filesystem::path> voice_models;
  // Without a resource folder the path stays empty, and the engine is still told to prepare the
  // model.
  if (options_.resource_dir) voice_models = *options_.resource_dir / "models" / "voice";
  engine->prepare_voice_model_from(voice_models);
  // The built-in extension is always allowed; the settings keep only the user's own ids.
  zc_local_api::ApiOptions api_options;
  api_options.builtin_extension_id = kExtensionId;
  auto runtime = co_await zc_local_api::runtime::start_with_engine(engine, options_.data_dir, 0,
                                                                   std::move(api_options));
  co_return std::make_shared<zc_local_api::runtime::Runtime>(std::move(runtime));
}

// The order matters: the window exists before the engine starts, the state is filled before
// commands may use it, and events are subscribed to before interrupted recordings resume.
void Desktop::setup() {
  build_window();
  auto api = runtime_.block_on([this] { return start_up(); });
  auto engine = api->engine;
  std::shared_ptr<NativeHost> native_host;
  if (options_.register_native_host) {
    native_host = std::make_shared<NativeHost>(NativeHostInstaller{}, options_.program_path);
    native_host->update(engine->config());
  }
  if (options_.start_bridge) {
    engine->start_bridge();
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the guard is left unset and the start goes on.
    if (!ec) engine->set_bridge_guard(exe);
  }
  const auto lang = l10n::Lang::parse(engine->config().output_lang);

  auto state = std::make_shared<AppState>();
  state->engine = engine;
  state->browser_sources = api->browser_sources;
  state->lang.replace(lang);
  state->api_port = api->port;
  state->keychain = platform::secret_service_keychain();
  state->native_host = std::move(native_host);
  // The callback lets the settings commands reach apply_menus() through the shell without knowing
  // this class.
  state->shell = std::make_shared<DesktopShell>(
      api->browser_sources,
      [this](l10n::Lang l) { apply_menus(l); }, options_.resource_dir);
  // This class may use the state from here on, for quitting and the tray; commands see it only
  // once shared_.state is set further down.
  state_ = state;
  shared_.runtime = api;

  if (options_.start_updater) {
    updater::UpdaterOptions updates;
    auto setup = updater::UpdateSetup::from_build(options_.data_dir);
    // A build without an updater config still starts the updater below, with the reason handed
    // along.
    if (!setup.config)
      zc_runtime::logger("harkwell_desktop")
          ->info("app updates are off: {}", setup.disabled_reason);
    updates.config = std::move(setup.config);
    updates.disabled_reason = std::move(setup.disabled_reason);
    // Shares ownership of the events, so emitting does not depend on this object; the restart
    // callback further down does.
    updates.emit = [events = events_](const std::string& event,
                                      const nlohmann::ordered_json& payload) {
      events->emit(event, payload.dump());
    };
    updates.reserve = updater::engine_gate(engine);
    updates.restart = [this](const std::filesystem::path& program) { restart_into(program); };
    shared_.updater = updater::start(runtime_.executor(), std::move(updates));
  }

  // A broadcast receiver gets what is sent after it subscribed, so this has to precede
  // resume_interrupted() for the page to hear of that work.
  auto receiver = std::make_shared<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>>(
      engine->subscribe());
  runtime_.spawn(forward_engine_events(events_, std::move(receiver)));
  // Recordings the last run left unfinished get the rest of their processing now that the page
  // hears how it goes.
  engine->resume_interrupted();
  if (api->browser_sources) runtime_.spawn(forward_browser_sources(events_, api->browser_sources));

  // The state is complete: from here on commands run. The page loads now that the UI thread is
  // free: WebKit launches its processes from this thread's loop.
  shared_.state = state;
  web_view_->load();
  // The tray comes before apply_menus(), which sets the tray's menu only if there is a tray.
  if (options_.tray) {
    tray_ = std::make_unique<Tray>(
        build_tray_menu([this](std::string_view id) { on_tray_menu(id); }, lang),
        app_cache_dir());
  }
  apply_menus(lang);
}

void Desktop::show() {
  // Nothing to show until build_window() has run.
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Desktop::on_tray_menu(std::string_view id) {
  if (id == "show") {
    show();
  } else if (id == "stop_all") {
    if (!state_) return;
    std::vector<zc_store::SessionRow> active;
    try {
      active = state_->engine->sessions(true);
    } catch (const std::exception&) {
      // Without the list there is nothing to go by, so no recording is stopped.
      return;
    }
    for (const auto& row : active) {
      // Each stop has its own try: one recording that fails to stop does not keep the others
      // running.
      try {
        state_->engine->stop_session(row.id, "user");
      } catch (const std::exception&) {
      }
    }
  } else if (id == "quit") {
    request_quit();
  }
}

// Quits at once if nothing would be cut short, otherwise asks. With three sessions listed, one of
// them "stopping", running is 2 and the question names two. Before the state exists the count
// stays 0 and the app quits without asking.
void Desktop::request_quit() {
  // Recordings already stopping are not asked about: nothing more of theirs is stopped.
  std::size_t running = 0;
  if (state_) {
    try {
      for (const auto& row : state_->engine->sessions(true))
        if (row.status != "stopping") ++running;
    } catch (const std::exception& e) {
      // Not knowing, the question is the safe side: a quit would stop what runs.
      zc_runtime::logger("harkwell_desktop")->warn("recordings not listed for quit error={}",
                                                   e.what());
      running = 1;
    }
  }
  if (running == 0) {
    quit();
    return;
  }
  // A second request brings the open question forward instead of stacking another on top.
  if (quit_question_) {
    gtk_window_present(GTK_WINDOW(quit_question_));
    return;
  }
  // state_ cannot be null here: running rises above 0 only inside the branch that checked it.
  const l10n::Lang lang = state_->lang.get();
  const std::string question = lang.quit_question(running);
  // A hidden window (closed to the tray) is no parent to centre on.
  GtkWindow* parent =
      window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  // The text goes in through "%s", so a percent sign in a translation is not read as a format. The
  // dialog is shown without a nested main loop; the answer arrives in the handler below.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_widget_set_name(dialog, "quit-question");
  gtk_window_set_title(GTK_WINDOW(dialog), "Harkwell");
  GtkWidget* keep =
      gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(lang.quit_keep()).c_str(),
                            GTK_RESPONSE_CANCEL);
  gtk_widget_set_name(keep, "keep");
  GtkWidget* confirm =
      gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(lang.quit_confirm()).c_str(),
                            GTK_RESPONSE_ACCEPT);
  gtk_widget_set_name(confirm, "quit");
  // Enter and Escape keep the recordings: only a deliberate choice stops them.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  quit_question_ = dialog;
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     // Cleared before the widget is destroyed, so the next request builds a new
                     // dialog rather than presenting a dead one.
                     self->quit_question_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(shown));
                     // Any other response, such as closing the dialog, leaves the app and its
                     // recordings running.
                     if (response == GTK_RESPONSE_ACCEPT) self->quit();
                   }),
                   this);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void Desktop::quit() {
  if (!state_) {
    // There is no engine to shut down yet. The exit is posted rather than called, so the handler
    // that asked for it can return first.
    gtk_ui::post([exit = options_.exit] { exit(0); });
    return;
  }
  // The task gets its own copies of engine and exit and does not touch this object while it runs.
  auto engine = state_->engine;
  auto exit = options_.exit;
  auto task = [engine, exit]() -> boost::asio::awaitable<void> {
    co_await quit_app(engine);
    gtk_ui::post([exit] { exit(0); });
  };
  // A lambda's captures live in the lambda, not in the coroutine frame. It is handed to spawn
  // whole, since calling it here would leave the coroutine with captures that die at the end of
  // quit().
  runtime_.spawn(std::move(task));
}

void Desktop::restart_into(std::filesystem::path program) {
  {
    // The path is stored before quit() starts the exit, so it is there for whoever reads
    // restart_program() afterwards. The lock ends with this block and is not held during quit().
    std::lock_guard lock(restart_mu_);
    restart_program_ = std::move(program);
  }
  quit();
}

// Empty after an ordinary quit; otherwise a copy of the program to start next, taken under the
// lock.
std::optional<std::filesystem::path> Desktop::restart_program() const {
  std::lock_guard lock(restart_mu_);
  return restart_program_;
}

// Call it before end_engine(), which empties state_->engine while state_ itself stays set.
void Desktop::on_exit() {
  if (state_) state_->engine->stop_bridge();
}

// Gives up the engine references held here, then passes the last one on with the time limit. A
// call with no engine, or a second call, returns true at once.
bool Desktop::end_engine(std::chrono::milliseconds cap) {
  if (!state_ || !state_->engine) return true;
  // shared_.state points to the same AppState, so moving the pointer out empties it for commands
  // as well.
  auto engine = std::move(state_->engine);
  if (shared_.runtime) shared_.runtime->engine.reset();
  // The updater's gate was made from the engine, so the updater goes before the engine is ended.
  shared_.updater.reset();
  return zc_engine::end_engine(engine, cap);
}

// Passes engine events to the page in the order received until the channel closes. Falling behind
// does not end the loop: the number of skipped events is reported and receiving goes on.
boost::asio::awaitable<void> forward_engine_events(
    std::shared_ptr<UiEvents> events,
    std::shared_ptr<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>> receiver) {
  for (;;) {
    std::uint64_t missed = 0;
    try {
      auto event = co_await receiver->receive();
      std::string text;
      zc_core::serialize(event, text);
      events->emit_engine(std::move(text));
      // Leaves out the lag report below, which is reached only after Lagged was caught.
      continue;
    } catch (const zc_runtime::Lagged& lagged) {
      missed = lagged.missed();
    } catch (const zc_runtime::ChannelClosed&) {
      co_return;
    }
    zc_runtime::logger("harkwell_desktop")
        ->warn("UI event stream lagged; refreshing snapshot skipped={}", missed);
    events->add_lagged(missed);
  }
}

boost::asio::awaitable<void> quit_app(std::shared_ptr<zc_engine::Engine> engine) {
  // Taken before the shutdown, so the time that takes counts too: if it uses up kQuitWait, the
  // loop below does not wait at all. The shutdown itself is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  co_await engine->shutdown();
  // The stopped recordings' archive writers write their last segment: no audio is lost.
  while (!engine->archives_closed() && std::chrono::steady_clock::now() < deadline)
    co_await zc_runtime::sleep(kQuitPoll);
  // Reached whether the archives closed or the deadline passed, so a slow writer cannot hold up
  // the exit for good.
  engine->stop_bridge();
}

}  // namespace harkwell_desktop::main
