#pragma once
// The desktop application on the UI thread: the window "main" with its menu bar and web view,
// the start-up sequence and the setup hook, the engine-event forwarder, the tray, and quitting.
// One Desktop per process; the program's entry (run) makes it, tests make their own over a
// started engine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/account/client.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "harkwell_desktop/shell/ui_events.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/runtime.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace zc_local_api::runtime {
struct Runtime;
}

namespace harkwell_desktop {

class WebView;
class Tray;

namespace main {

// Starts the engine for the start-up sequence (the desktop's: start_with_managed_account).
using StartEngine = std::function<std::shared_ptr<zc_engine::Engine>(
    boost::asio::any_io_executor, const std::filesystem::path& data_dir, zc_core::config::Config,
    std::optional<zc_engine::AccountAsr>)>;

struct DesktopOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> resource_dir;
  StartEngine start_engine;             // none: start_with_managed_account
  bool register_native_host = true;     // the browsers' host manifests after start
  // The program beside which harkwell-host is looked for; none: the running executable.
  std::optional<std::filesystem::path> program_path;
  bool start_bridge = true;             // the audio bridge with this program as its guard
  bool start_updater = true;
  bool tray = true;
  std::function<void(int code)> exit;   // ends the application (tests: ends their loop)
};

// How long quitting waits for recordings to close their capture and their archive.
inline constexpr std::chrono::milliseconds kQuitWait{3000};
inline constexpr std::chrono::milliseconds kQuitPoll{80};
// At the process's end: how long the runtime's tasks have to end, then the engine (its database
// closed), before the process ends anyway.
inline constexpr std::chrono::milliseconds kRuntimeStopWait{2000};
inline constexpr std::chrono::milliseconds kEngineEndWait{3000};

class Desktop {
 public:
  Desktop(GtkApplication* app, zc_runtime::Runtime& runtime,
          std::shared_ptr<account::AccountClient> account, DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Creates the window "main" (the page starts loading) and runs the setup hook: blocks the UI
  // thread on the start-up sequence, then registers the native host, starts the bridge, stores
  // the application state, starts the updater and the forwarders (engine events, browser
  // sources), builds the menus and the tray.
  // Throws the first failure (the caller reports "Failed to setup app: " and ends).
  void setup();

  // The tray's items: "show", "stop_all", "quit" (request_quit); anything else is ignored.
  void on_tray_menu(std::string_view id);
  // Stops every recording ("app_exit"), waits at most kQuitWait for their captures and
  // archives to close, stops the bridge and ends the application with 0. Any thread. What the
  // stopped recordings' processing has not finished by the exit, the next start takes up.
  void quit();
  // The user's quit (the menus' Quit, the window's close without a tray): while recordings run,
  // first asks in the interface language whether to stop them ("Quit" / "Keep recording", a modal
  // GTK question, named "quit-question"; one at a time), else quits at once. UI thread.
  void request_quit();
  // Shows the window "main" and gives it the focus.
  void show();
  // The update's restart (UpdaterOptions::restart): remembers `program` and quits as quit()
  // does, so the recordings' archives are closed and the bridge has given the default input back
  // before the application ends; the program's end then starts `program` in place of this
  // process (restart_program). Returns at once. Any thread.
  void restart_into(std::filesystem::path program);
  // The program restart_into asked for, if it did.
  std::optional<std::filesystem::path> restart_program() const;
  // The run-event handler's exit step: stops the audio bridge when the state exists.
  void on_exit();
  // Once the runtime has stopped: lets go of the engine (the commands' state, the local API, the
  // updater) and awaits its end, at most `cap`, so that its database is closed before the process
  // ends. Returns whether it ended. Nothing may run a command afterwards. UI thread.
  bool end_engine(std::chrono::milliseconds cap);

  const Shared& shared() const { return shared_; }
  std::shared_ptr<AppState> state() const { return state_; }
  std::shared_ptr<UiEvents> events() const { return events_; }
  WebView& web_view() { return *web_view_; }
  GtkWidget* window() const { return window_; }
  Tray* tray() const { return tray_.get(); }
  // Rebuilds the application and tray menus in `lang` (UI thread); failures keep the old ones.
  void apply_menus(l10n::Lang lang);

 private:
  void build_window();
  boost::asio::awaitable<std::shared_ptr<zc_local_api::runtime::Runtime>> start_up();

  GtkApplication* app_;
  zc_runtime::Runtime& runtime_;
  std::shared_ptr<account::AccountClient> account_;
  DesktopOptions options_;
  std::shared_ptr<UiEvents> events_;
  std::unique_ptr<WebView> web_view_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  std::unique_ptr<Tray> tray_;
  std::shared_ptr<AppState> state_;
  Shared shared_;
  std::shared_ptr<std::atomic<bool>> quitting_;
  GtkWidget* quit_question_ = nullptr;  // the question request_quit shows, while it is shown
  mutable std::mutex restart_mu_;
  std::optional<std::filesystem::path> restart_program_;
};

// Forwards every engine event to the page as "engine"; a lag is logged and counted into
// "engine_lagged". Ends when the engine's channel closes.
boost::asio::awaitable<void> forward_engine_events(
    std::shared_ptr<UiEvents> events,
    std::shared_ptr<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>> receiver);

// The quit task: engine shutdown, then the archives, within kQuitWait; then the bridge.
boost::asio::awaitable<void> quit_app(std::shared_ptr<zc_engine::Engine> engine);

// The program: guard mode, display, logs, configuration, crash reports, the single instance per
// data folder, the event loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace main
}  // namespace harkwell_desktop
