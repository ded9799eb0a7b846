#pragma once
// The desktop's window in this process: one private desktop (X server and session bus) and one
// UI thread running GTK for the whole test program, and per test a Desktop started over a real
// engine (in-process capture, offline settings) in a temporary data folder, with its page
// loaded. The page is driven with scripts run in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/main/desktop.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

typedef struct _GtkApplication GtkApplication;

namespace harkwell_desktop::window_testing {

using namespace std::chrono_literals;

// The process's desktop and its UI thread, which is the main thread: the program's main
// (window_main.cpp) starts them and runs the tests on another thread.
class UiThread {
 public:
  static UiThread& get();
  // The test program's main: the private desktop, GTK on this thread, the tests beside it.
  static int run_tests(int argc, char** argv);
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
  const std::string& bus_address() const { return bus_address_; }
  const std::string& display() const { return display_; }

 private:
  UiThread(GtkApplication* app, std::string bus_address, std::string display);
  GtkApplication* app_ = nullptr;
  std::string bus_address_;
  std::string display_;
};

// The visible file chooser dialog, or null. On the UI thread.
GtkWidget* shown_file_chooser();

// Settings that send transcription to a loopback peer at `base_url`, with no retry delays.
inline void transcribe_with_peer(zc_core::config::Config& c, const std::string& base_url) {
  c.service.mode = "custom";
  c.local_asr.online = true;
  c.asr.protocol = "local";
  c.asr.provider = "peer";
  c.asr.model = "script";
  c.asr.base_url = base_url;
  c.asr.transport.request_retries_secs = {};
  c.asr.transport.fallback_retries_secs = {};
}

// The result of a script run in the page.
struct ScriptResult {
  bool ok = false;
  std::string value;  // the string the script returned, or the error's message
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest();
  ~WindowTest() override;

  // Settings changes before the engine starts (the start-up sequence loads config.json).
  virtual void adjust_config(zc_core::config::Config&) {}
  // The engine's seams beyond the fixture's capture (a bridge, say), for the default start.
  virtual void adjust_engine_options(zc_engine::EngineOptions&) {}
  // Starts the desktop and waits until its page can take commands. The browsers' host is
  // registered only when `options.program_path` names the program's place.
  void start_desktop(main::DesktopOptions options = {});

  // Runs `body` as the body of an async function in the page (ipc is the page's transport
  // module); the string it returns, or its error.
  ScriptResult script(const std::string& body, std::chrono::milliseconds cap = 20s);
  // The same, failing the test on an error.
  std::string page(const std::string& body, std::chrono::milliseconds cap = 20s);
  // Shows the Recordings view (it builds itself once shown) and reads its list again.
  void show_recordings();
  // Shows Settings and in it the panel titled `title`, chosen in the index as a user does, and
  // waits until the panel has read its state.
  void show_settings(const std::string& title);
  // Invokes a command from the page: {"ok": value} or {"error": value}.
  nlohmann::json invoke(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object());
  // Waits until `check` (a page script returning "true" or "false") holds.
  bool page_until(const std::string& check, std::chrono::milliseconds cap = 20s);
  // Waits for the page to be ready after a load.
  void wait_page_ready();
  // Types `text` into the page's focused element as key presses and releases, one character at a
  // time, through GTK's event path as a keyboard would (ASCII only).
  void type_text(const std::string& text);
  // The text of the element a page expression picks, or "(none)".
  std::string element_text(const std::string& expression);
  // Empties the input a page expression picks, types `typed` into it as a keyboard would and
  // waits until it holds it.
  void type_into(const std::string& input, const std::string& typed);
  // Saves the visible part of the page as a PNG; false when it could not be made or written.
  bool snapshot_page(const std::filesystem::path& png);
  // Waits until a capture listens on the in-process `microphone`. Audio played before that is
  // lost, as a real microphone's would be, so a test speaks only once the capture listens.
  void await_microphone_capture(const std::string& microphone);
  // Waits until the stored row of recording `id` holds `status`.
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::milliseconds cap = 30s);

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  // The settings file as stored now: an empty object when it is missing or not a JSON object.
  nlohmann::json stored_config() const;

  zc_test::TempDir dir_;
  zc_runtime::Runtime rt_;
  std::shared_ptr<zc_test::InProcessCapture> capture_;
  std::shared_ptr<account::AccountClient> account_;
  std::unique_ptr<main::Desktop> desktop_;
  std::shared_ptr<zc_engine::Engine> engine_;
  std::promise<int> exited_;
  std::shared_future<int> exit_code_;
};

}  // namespace harkwell_desktop::window_testing
