// The "Virtual microphone" panel driven as a user does: Install and Remove against a private
// PulseAudio server, whose devices the panel then reports, with the driver script's refusal said
// beside the buttons; and routes whose applications are chosen in the real file chooser, saved,
// read back when the panel is shown again, opened, and refused.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chooser_answer.hpp"
#include "window_fixture.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_test/sound_server.hpp"

namespace harkwell_desktop::window_testing {
namespace virtual_mic_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the fixture's life, before the desktop starts.
class EnvFor {
 public:
  EnvFor(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string panel(const std::string& selector) {
  return "document.querySelector('#view-settings [aria-label=\"Virtual microphone\"] " + selector +
         "')";
}

// The file chooser once it shows, or null after 20 s. On the test's thread.
GtkWidget* await_chooser() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (auto* found = UiThread::get().run([] { return shown_file_chooser(); })) return found;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
}

// Chooses `file` in the shown chooser as a user does: selected once its folder has loaded, then
// accepted. A chooser still loading the folder it opened in drops a selection asked meanwhile
// (the loaded folder replaces it), so the file is asked for again each half second until the
// chooser shows it selected, as a user clicks it again.
void choose(const fs::path& file) {
  GtkWidget* chooser = await_chooser();
  ASSERT_NE(chooser, nullptr) << "no file chooser showed";
  const std::string name = file.string();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto asked = std::chrono::steady_clock::time_point{};
  while (!UiThread::get().run(
      [chooser, &name] { return testing::shows_selected(chooser, name); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chooser never selected " << name;
    if (std::chrono::steady_clock::now() - asked >= 500ms &&
        UiThread::get().run(
            [chooser, &name] { return testing::ask_to_select(chooser, name); })) {
      asked = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(10ms);
  }
  UiThread::get().run(
      [chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
}

void cancel_chooser() {
  GtkWidget* chooser = await_chooser();
  ASSERT_NE(chooser, nullptr) << "no file chooser showed";
  UiThread::get().run(
      [chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
}

class VirtualMicPage : public WindowTest {
 protected:
  void show_again() {
    show_settings("Language");
    show_settings("Virtual microphone");
  }
  void click(const std::string& button) {
    ASSERT_EQ(page("const b = " + button + "; if (!b) return 'missing'; b.click(); return 'ok';"),
              "ok")
        << button;
  }
  std::string shown_text(const std::string& expression) {
    return page("const e = " + expression + "; return !e ? '(none)' : e.hidden ? '' : e.textContent;");
  }
};

// The driver's part with a private sound server and install folders under the test's own
// folder; the engine reports the devices the server has.
class VirtualMicDriver : public VirtualMicPage {
 protected:
  VirtualMicDriver()
      : server_(zc_test::make_sound_server(zc_test::ServerKind::pulseaudio)),
        root_(dir_.path() / "blocked" / "root"),
        root_env_("HARKWELL_DRIVER_ROOT", root_.string()),
        pulse_env_("HARKWELL_PULSE_CONF", (dir_.path() / "pulse.d").string()),
        pipewire_env_("HARKWELL_PIPEWIRE_CONF", (dir_.path() / "pipewire.d").string()) {}

  // The machine's bridge, which reads the private server's devices.
  void adjust_engine_options(zc_engine::EngineOptions& options) override {
    options.bridge = zc_engine::machine_bridge(std::nullopt);
  }

  bool pair_loaded() {
    const auto sinks = server_->pactl({"list", "short", "sinks"});
    const auto sources = server_->pactl({"list", "short", "sources"});
    return sinks.find("com.harkwell.feed") != std::string::npos &&
           sources.find("com.harkwell.mic\t") != std::string::npos;
  }

  // Presses a driver button and checks, in the same turn of the page, that both buttons are
  // disabled and the progress says what runs; then waits until the run has ended.
  void press(const std::string& name, const std::string& progress) {
    const std::string button = panel("button[name=" + name + "]");
    const auto during = page("const b = " + button + "; b.click(); return JSON.stringify({"
                             "install: " + panel("button[name=driver-install]") + ".disabled, "
                             "remove: " + panel("button[name=driver-remove]") + ".disabled, "
                             "progress: " + shown_text_js("[data-driver=progress]") + "});");
    EXPECT_EQ(json::parse(during),
              (json{{"install", true}, {"remove", true}, {"progress", progress}}));
    EXPECT_TRUE(page_until("return String(" + panel("[data-driver=progress]") + ".hidden && !" +
                               button + ".disabled);",
                           60s))
        << "the run did not end";
  }
  static std::string shown_text_js(const std::string& selector) {
    const std::string e = panel(selector);
    return "(" + e + ".hidden ? '' : " + e + ".textContent)";
  }
  std::string driver_error() { return shown_text(panel("[data-part=driver] .error[role=alert]")); }
  std::string driver_note() { return shown_text(panel("[data-part=driver] .note:not([data-driver])")); }
  std::string status() { return element_text(panel("[data-driver=status]")); }

  std::unique_ptr<zc_test::SoundServer> server_;
  fs::path root_;
  EnvFor root_env_, pulse_env_, pipewire_env_;
};

TEST_F(VirtualMicDriver, InstallAndRemoveChangeTheServersDevicesAndARefusalIsSaidBesideThem) {
  // The install root lies under a file at first, so the driver script cannot make it.
  std::ofstream(dir_.path() / "blocked") << "not a folder";
  start_desktop();
  show_settings("Virtual microphone");
  EXPECT_EQ(status(), "Harkwell Mic is not installed.");
  const auto bundled = invoke("bridge_state")["ok"]["driver_bundled"];
  ASSERT_TRUE(bundled.is_string()) << "the build carries no driver bundle";
  EXPECT_EQ(element_text(panel("[data-driver=bundle]")),
            "This build carries driver " + bundled.get<std::string>() + ".");
  EXPECT_EQ(page("return String(" + panel("button[name=driver-remove]") + ".hidden);"), "true");

  // Refused by the script: its words beside the buttons, nothing loaded, the button usable again.
  press("driver-install", "Installing Harkwell Mic. This takes a few seconds.");
  const std::string refusal = driver_error();
  EXPECT_TRUE(refusal.ends_with("audio-device: cannot create " + root_.string())) << refusal;
  EXPECT_EQ(page("return String(" + panel("[data-part=driver] .actions") +
                 ".parentElement.contains(" + panel("[data-part=driver] .error[role=alert]") + "));"),
            "true");
  EXPECT_EQ(driver_note(), "");
  EXPECT_FALSE(pair_loaded());
  EXPECT_EQ(status(), "Harkwell Mic is not installed.");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-virtual-mic-refused.png"));
  }

  // Installed: the server has the pair, the panel says so with the installed version, and Remove
  // is offered.
  fs::remove(dir_.path() / "blocked");
  fs::create_directory(dir_.path() / "blocked");
  press("driver-install", "Installing Harkwell Mic. This takes a few seconds.");
  EXPECT_EQ(driver_error(), "");
  EXPECT_EQ(driver_note(), "Harkwell Mic was installed.");
  EXPECT_TRUE(pair_loaded());
  EXPECT_TRUE(fs::exists(root_ / "HarkwellAudio.driver/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(dir_.path() / "pulse.d/harkwell.pa"));
  EXPECT_EQ(status(), "Harkwell Mic is installed (driver " + bundled.get<std::string>() + ").");
  EXPECT_EQ(element_text(panel("button[name=driver-install]")), "Reinstall");
  EXPECT_EQ(page("return String(" + panel("button[name=driver-remove]") + ".hidden);"), "false");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-virtual-mic-installed.png"));
  }
  // Shown again, it reads the same from the engine.
  show_again();
  EXPECT_EQ(status(), "Harkwell Mic is installed (driver " + bundled.get<std::string>() + ").");

  // Removed: the pair, the bundle and the start-up snippet are gone, and the panel says so.
  press("driver-remove", "Removing Harkwell Mic. This takes a few seconds.");
  EXPECT_EQ(driver_error(), "");
  EXPECT_EQ(driver_note(), "Harkwell Mic was removed.");
  EXPECT_FALSE(pair_loaded());
  EXPECT_FALSE(fs::exists(root_ / "HarkwellAudio.driver"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pulse.d/harkwell.pa"));
  EXPECT_EQ(status(), "Harkwell Mic is not installed.");
  EXPECT_EQ(element_text(panel("button[name=driver-install]")), "Install");
  EXPECT_EQ(page("return String(" + panel("button[name=driver-remove]") + ".hidden);"), "true");
}

// Routes over the desktop as it starts by default; the applications are desktop entries in the
// user's applications folder, each of which records that it was opened.
class VirtualMicRoutes : public VirtualMicPage {
 protected:
  VirtualMicRoutes() : apps_(fs::path(g_get_user_data_dir()) / "applications") {
    fs::create_directories(apps_);
  }
  ~VirtualMicRoutes() override {
    for (const auto& entry : written_) fs::remove(entry);
  }
  // An entry whose program records that it ran, or, with `runs` false, one whose program is
  // gone (an application removed while its entry stayed).
  fs::path write_app(const std::string& id, const std::string& name, bool runs = true) {
    const fs::path entry = apps_ / (id + ".desktop");
    const fs::path log = dir_.path() / (id + ".opened");
    const std::string exec = runs ? "/bin/sh -c \"echo opened >> " + log.string() + "\""
                                  : (dir_.path() / "gone" / id).string();
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec
                         << "\n";
    written_.push_back(entry);
    return entry;
  }
  std::string route(const std::string& selector) {
    return panel("[data-route] " + selector);
  }
  std::string routes_error() { return shown_text(panel("[data-part=routes] > .error")); }
  std::string routes_note() { return shown_text(panel("[data-part=routes] > .note")); }
  // Presses Save routes and waits until the panel says the save went through or why not.
  std::string save() {
    click(panel("button[name=routes-save]"));
    EXPECT_TRUE(page_until("return String(!" + panel("[data-part=routes] > .note") + ".hidden || !" +
                           panel("[data-part=routes] > .error") + ".hidden);"));
    return routes_error();
  }
  std::string list_text(const std::string& which) {
    return page("return [...(" + route("[data-list=" + which + "]") +
                "?.querySelectorAll('li .name') ?? [])].map((e) => e.textContent).join('|');");
  }

  fs::path apps_;
  std::vector<fs::path> written_;
};

TEST_F(VirtualMicRoutes, ARouteChosenInTheChooserIsSavedReadBackOpenedAndRefused) {
  const fs::path player = write_app("zc-vmic-tone-player", "Tone Player", false);
  const fs::path caller = write_app("zc-vmic-call-room", "Call Room");
  start_desktop();
  show_settings("Virtual microphone");
  EXPECT_EQ(element_text(panel("[data-part=routes] .bridge-routes")), "No routes yet.");

  click(panel("button[name=route-add]"));
  EXPECT_EQ(page("return " + route("input[name=route-name]") + ".value;"), "Route 1");
  type_into(route("input[name=route-name]"), "Tone to calls");

  // Cancelled: nothing is added and nothing is said.
  click(route("button[name=source-add]"));
  cancel_chooser();
  ASSERT_TRUE(page_until("return String(!" + route("button[name=source-add]") + ".disabled);"));
  EXPECT_EQ(list_text("sources"), "");
  EXPECT_EQ(shown_text(route(".error")), "");

  click(route("button[name=source-add]"));
  choose(player);
  ASSERT_TRUE(page_until("return String(" + route("[data-list=sources] li[data-app]") + " !== null);"));
  click(route("button[name=target-add]"));
  choose(caller);
  ASSERT_TRUE(page_until("return String(" + route("[data-list=targets] li[data-app]") + " !== null);"));
  EXPECT_EQ(list_text("sources"), "Tone Player");
  EXPECT_EQ(list_text("targets"), "Call Room");
  EXPECT_EQ(shown_text(panel("[data-routes=unsaved]")), "Unsaved changes: Save routes keeps them.");
  // The same application twice in one list is said, not added.
  click(route("button[name=source-add]"));
  choose(player);
  ASSERT_TRUE(page_until("return String(!" + route(".error") + ".hidden);"));
  EXPECT_EQ(shown_text(route(".error")), "Tone Player is already in this list.");
  EXPECT_EQ(list_text("sources"), "Tone Player");

  EXPECT_EQ(save(), "");
  EXPECT_EQ(routes_note(), "Saved.");
  const auto state = invoke("bridge_state")["ok"];
  ASSERT_EQ(state["routes"].size(), 1u) << state.dump();
  const json saved = state["routes"][0];
  const std::string id = saved.value("id", "");
  EXPECT_TRUE(id.starts_with("route-")) << id;
  EXPECT_EQ(saved, (json{{"enabled", true},
                         {"id", id},
                         {"mute_sources", false},
                         {"name", "Tone to calls"},
                         {"sources", {{{"app_id", "zc-vmic-tone-player"},
                                       {"kind", "app"},
                                       {"name", "Tone Player"}}}},
                         {"targets", {{{"app_id", "zc-vmic-call-room"},
                                       {"bundle_path", caller.string()},
                                       {"kind", "app"},
                                       {"name", "Call Room"}}}}}));
  EXPECT_EQ(stored_config()["bridge"]["routes"][0]["name"], "Tone to calls");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-virtual-mic-routes.png"));
  }

  // Shown again, the panel reads the stored route; Open starts the listening application.
  show_again();
  EXPECT_EQ(page("return " + route("input[name=route-name]") + ".value;"), "Tone to calls");
  EXPECT_EQ(list_text("sources"), "Tone Player");
  EXPECT_EQ(list_text("targets"), "Call Room");
  EXPECT_EQ(shown_text(panel("[data-routes=unsaved]")), "");
  click(route("[data-list=targets] li[data-app] button:not(.danger)"));
  const fs::path opened = dir_.path() / "zc-vmic-call-room.opened";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(opened)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Open did not start Call Room";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(shown_text(route(".error")), "");

  // An application whose program is gone cannot be opened: said in its route.
  click(route("[data-list=sources] li[data-app] button:not(.danger)"));
  ASSERT_TRUE(page_until("return String(!" + route(".error") + ".hidden);"));
  EXPECT_EQ(shown_text(route(".error")), "Could not open zc-vmic-tone-player");

  // A name over 60 characters is refused beside Save and nothing is stored; the edit outlives
  // showing the panel again.
  const json before = stored_config();
  const std::string too_long(61, 'x');
  type_into(route("input[name=route-name]"), too_long);
  EXPECT_EQ(save(), "An audio bridge route needs a name of at most 60 characters");
  EXPECT_EQ(routes_note(), "");
  EXPECT_EQ(stored_config(), before);
  show_again();
  EXPECT_EQ(page("return " + route("input[name=route-name]") + ".value;"), too_long);
  EXPECT_EQ(shown_text(panel("[data-routes=unsaved]")), "Unsaved changes: Save routes keeps them.");

  // Removing the route and saving leaves none.
  click(route("button[name=route-remove]"));
  EXPECT_EQ(save(), "");
  EXPECT_EQ(invoke("bridge_state")["ok"]["routes"], json::array());
  EXPECT_EQ(stored_config()["bridge"]["routes"], json::array());

  // At most as many routes as the bridge runs: Add route stops there.
  const auto max = invoke("bridge_state")["ok"]["max_routes"].get<int>();
  for (int i = 0; i < max; ++i) click(panel("button[name=route-add]"));
  EXPECT_EQ(page("return String(document.querySelectorAll('#view-settings [data-route]').length);"),
            std::to_string(max));
  EXPECT_EQ(page("return String(" + panel("button[name=route-add]") + ".disabled);"), "true");
  EXPECT_EQ(save(), "");
  EXPECT_EQ(invoke("bridge_state")["ok"]["routes"].size(), static_cast<std::size_t>(max));
}

}  // namespace virtual_mic_page_test
}  // namespace harkwell_desktop::window_testing
