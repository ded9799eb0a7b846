/*
 * Tests app picking, launching, icon rendering, route saving and host registration against a
 * throwaway desktop folder instead of the user's own. One process-wide Desktop sets the data
 * folders, an icon theme and a script that logs launches. Each bridge test then writes its own
 * .desktop entries there and checks returned JSON, error texts, files or the launch log. Tests
 * share the Desktop's folders and log, so entry names must not repeat between tests. The
 * registration tests use temporary folders of their own, first with a recording installer and then
 * with the one that writes manifests.
 */
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harkwell_desktop/bridge/bridge_commands.hpp"
#include "harkwell_desktop/mac/app_icon.hpp"
#include "harkwell_desktop/native_host.hpp"
#include "scoped_env.hpp"
#include "settings_fixture.hpp"
#include "zc_core/config/text.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that does not exist reads as an empty string, because the stream fails to open and the
// iterators meet at once. The launch polling relies on this, as the log appears only with the
// first launch.
std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Missing parent folders are made first, since a stream cannot create them. The temporary stream
// closes at the end of its statement, so the text is on disk when this returns. An existing file
// is replaced.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The desktop's data folders for this process: GLib reads them once, so they are set before its
// first use and shared by every test here. Entries get names of their own per test.
struct Desktop {
  zc_test::TempDir dir{"zc-desktop-xdg"};
  fs::path data_home() const { return dir.path() / "data"; }
  fs::path apps() const { return data_home() / "applications"; }
  fs::path marker() const { return dir.path() / "opened.log"; }

  Desktop() {
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    // The system folders stay reachable: the MIME database lets the icon loader read PNGs.
    ::setenv("XDG_DATA_DIRS", ((dir.path() / "system").string() + ":/usr/share").c_str(), 1);
    fs::create_directories(apps());
    fs::create_directories(dir.path() / "system/applications");
    // A theme with one 64-pixel folder, and an icon in it.
    put_file(data_home() / "icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=64x64/apps,scalable/apps\n\n"
             "[64x64/apps]\nSize=64\nType=Fixed\n\n[scalable/apps]\nSize=128\nType=Scalable\n"
             "MinSize=8\nMaxSize=512\n");
    // 128 pixels is twice the size the icon test expects, so that test also shows the image being
    // scaled down. The fill value is red, green, blue, alpha: opaque red.
    GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
    gdk_pixbuf_fill(red, 0xff0000ff);
    fs::create_directories(data_home() / "icons/hicolor/scalable/apps");
    // Saving does not create folders, hence the call before it. The first null declines an error
    // report, the second ends the option list.
    gdk_pixbuf_save(red, (data_home() / "icons/hicolor/scalable/apps/zc-red.png").c_str(), "png",
                    nullptr, nullptr);
    g_object_unref(red);
    // The script appends its first argument as one line to the log. The quotes around the log's
    // path keep it a single word for the shell.
    put_file(dir.path() / "open.sh", "#!/bin/sh\necho \"$1\" >> '" + marker().string() + "'\n");
    // Launching runs the script directly, so it needs the execute bit, which a newly written file
    // lacks.
    fs::permissions(dir.path() / "open.sh", fs::perms::owner_all);
  }
  // An application entry that records its launches under `name`.
  fs::path entry(const fs::path& folder, const std::string& name,
                 const std::string& icon = "zc-red") const {
    // The file's stem becomes the application id, so `name` appears as the id, in the display name
    // and as the script's argument. "zc-picked" gives zc-picked.desktop, "App zc-picked" and a log
    // line "zc-picked". An empty `icon` leaves the Icon line out altogether.
    const fs::path p = folder / (name + ".desktop");
    put_file(p, "[Desktop Entry]\nType=Application\nName=App " + name +
                    "\nExec=" + (dir.path() / "open.sh").string() + " " + name + "\n" +
                    (icon.empty() ? "" : "Icon=" + icon + "\n"));
    return p;
  }
  // Waits until `name` was launched.
  bool launched(const std::string& name) const {
    // The launched script runs in a process of its own and may write after the call has returned,
    // so the log is polled for up to 20 seconds. The search matches the end of a line, so a name
    // must not be the ending of another test's name.
    return zc_engine::testing::eventually(
        [&] { return slurp_file(marker()).find(name + "\n") != std::string::npos; },
        std::chrono::seconds(20));
  }
};

Desktop& desktop() {
  // Built on first use and never deleted, so the folders that the environment variables name stay
  // valid for every test in the process.
  static Desktop* d = new Desktop();
  return *d;
}

struct BridgeTest : testing::SettingsTest {
  // The Desktop comes before the engine start so that the data folders are in place before
  // anything can read them.
  void SetUp() override {
    (void)desktop();
    start_default();
  }
};

TEST_F(BridgeTest, PickerAnswersEntriesAndCancels) {
  const auto entry = desktop().entry(desktop().apps(), "zc-picked");
  // This file lies outside the application folders and does not parse as an entry. The picker
  // still answers it, with the full path as id and the file's stem as name.
  const fs::path broken = desktop().dir.path() / "loose" / "Broken Thing.desktop";
  put_file(broken, "not an entry\n");
  // The shell hands these out one per dialog, in order: a pick, a cancel, then the broken file.
  shell_->choices = {entry, std::nullopt, broken};

  // A prompt of blanks counts as no prompt, so the dialog gets the default title in the settings'
  // language, as checked below.
  auto picked = rt_.block_on(bridge_pick_app(state_, std::string("  ")));
  EXPECT_EQ(
      picked,
      (json{{"app_id", "zc-picked"}, {"bundle_path", entry.string()}, {"name", "App zc-picked"}}));
  // A cancelled dialog is JSON null, not an error.
  EXPECT_TRUE(rt_.block_on(bridge_pick_app(state_, std::string("Pick one"))).is_null());
  picked = rt_.block_on(bridge_pick_app(state_, std::nullopt));
  EXPECT_EQ(picked, (json{{"app_id", broken.string()},
                          {"bundle_path", broken.string()},
                          {"name", "Broken Thing"}}));

  std::lock_guard lock(shell_->mu);
  // Stops the test here if a dialog is missing, since the lines below index into the list.
  ASSERT_EQ(shell_->dialogs.size(), 3u);
  EXPECT_EQ(shell_->dialogs[0].title, "选择应用");  // the settings' language: zh
  EXPECT_EQ(shell_->dialogs[0].filter_name, "应用程序");
  EXPECT_EQ(shell_->dialogs[0].start_dir, desktop().apps());
  EXPECT_EQ(shell_->dialogs[0].extensions, std::vector<std::string>{"desktop"});
  EXPECT_EQ(shell_->dialogs[1].title, "Pick one");
  EXPECT_EQ(pick_app_title(l10n::Lang::De), "App auswählen");
}

TEST_F(BridgeTest, OpenLaunchesOnlyApplicationEntries) {
  const auto in_folder = desktop().entry(desktop().apps(), "zc-open-path");
  desktop().entry(desktop().apps(), "zc-open-id");
  const auto loose = desktop().entry(desktop().dir.path() / "loose", "zc-open-loose");

  // A path inside an application folder decides what is opened; the id "whatever" matches no entry
  // and does not matter.
  bridge_open_app("whatever", in_folder.string());
  EXPECT_TRUE(desktop().launched("zc-open-path"));
  bridge_open_app("zc-open-id", std::nullopt);
  EXPECT_TRUE(desktop().launched("zc-open-id"));
  // A path outside the application folders opens the id instead.
  bridge_open_app("zc-open-id", loose.string());
  // The loose entry exists and could run, but its path is refused and the id is tried, so the
  // error names the id and not the path.
  EXPECT_EQ(zc_engine::testing::error_of([&] { bridge_open_app("nope", loose.string()); }),
            "Could not open nope");
  // Ids are looked up as application entries only: an existing program's path and a web address
  // fail just like an unknown name.
  for (const std::string id : {"/bin/true", "https://example.com", "zc-absent"})
    EXPECT_EQ(zc_engine::testing::error_of([&] { bridge_open_app(id, "/bin/true"); }),
              "Could not open " + id);
  EXPECT_EQ(slurp_file(desktop().marker()).find("zc-open-loose"), std::string::npos);
}

TEST_F(BridgeTest, IconsAreMadeCachedAndRemade) {
  const fs::path cache = desktop().dir.path() / "cache" / "icons";
  const auto entry = desktop().entry(desktop().apps(), "zc-icon");
  const auto png = mac::app_icon_png(entry.string(), cache);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The cache file's name is derived from the entry's path, so the test can find it without being
  // told.
  const fs::path file = cache / mac::icon_cache_name(entry.string());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 64);
  g_object_unref(pixbuf);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);

  // Answered from the cache while the entry is not newer; an older cache file is made again.
  put_file(file, "cached");
  // The text is not an image, so getting it back proves that the cached bytes are returned without
  // rendering.
  EXPECT_EQ(mac::app_icon_png(entry.string(), cache), "cached");
  // Sets the cache file one hour behind the entry, which makes it stale without waiting.
  fs::last_write_time(file, fs::last_write_time(entry) - std::chrono::hours(1));
  EXPECT_EQ(mac::app_icon_png(entry.string(), cache).substr(0, 4), "\x89PNG");
  // This write is newer than the entry, so the remake is caused by the missing content and not by
  // age.
  put_file(file, "");  // an empty cache file is made again too
  EXPECT_EQ(mac::app_icon_png(entry.string(), cache).substr(0, 4), "\x89PNG");

  // Characters other than letters and digits become underscores, and a 13-character ending
  // follows. Here the readable part is 43 characters long, so the name has 56.
  const std::string name = mac::icon_cache_name("/usr/share/applications/firefox-esr.desktop");
  EXPECT_EQ(name.substr(0, name.size() - 13), "_usr_share_applications_firefox_esr_desktop");
  EXPECT_EQ(name.size(), 43u + 13u);
  // The path has 300 characters; the readable part is cut at 120, which gives 133 with the ending.
  const std::string long_path = "/" + std::string(299, 'a');
  EXPECT_EQ(mac::icon_cache_name(long_path).size(), 120u + 13u);
  // Both paths flatten to "_a_desktop", so only the ending keeps their cache files apart.
  EXPECT_NE(mac::icon_cache_name("/a.desktop"), mac::icon_cache_name("/a_desktop"));

  // A folder with the right extension must be refused too, so the check cannot rest on the name
  // alone.
  fs::create_directories(desktop().dir.path() / "Folder.desktop");
  for (const std::string& bad :
       std::vector<std::string>{"relative.desktop", "/usr/share/applications/x", "/snap/",
                                "/snap/a/b", (desktop().dir.path() / "Folder.desktop").string()})
    EXPECT_EQ(zc_engine::testing::error_of([&] { mac::app_icon_png(bad, cache); }),
              "not an app bundle")
        << bad;
  // The entry itself is valid, so the failure comes from the icon step and has a different
  // message.
  const auto no_icon = desktop().entry(desktop().apps(), "zc-no-icon", "");
  EXPECT_EQ(zc_engine::testing::error_of([&] { mac::app_icon_png(no_icon.string(), cache); }),
            "could not read the app icon");
}

TEST_F(BridgeTest, StateCarriesTheBundledVersionAndRoutesSave) {
  const fs::path resources = desktop().dir.path() / "resources";
  put_file(resources / "HarkwellAudio.driver/Contents/Info.plist",
           R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>CFBundleVersion</key><string>9.9.9</string></dict></plist>)");
  shell_->resources = resources;
  auto state = bridge_state(state_);
  EXPECT_EQ(state["driver_bundled"], "9.9.9");
  EXPECT_EQ(state["max_routes"], 8);
  put_file(resources / "HarkwellAudio.driver/Contents/Info.plist", "<plist></plist>");
  // The plist is read on each call: the change shows at once, and a plist without a version gives
  // null.
  EXPECT_TRUE(bridge_state(state_)["driver_bundled"].is_null());

  zc_core::config::BridgeRoute route;
  route.id = "room";
  route.name = "Room";
  const auto saved = rt_.block_on(bridge_save_routes(state_, {route}));
  EXPECT_EQ(saved["routes"][0]["id"], "room");
  EXPECT_EQ(state_.engine->config().bridge.routes.size(), 1u);
  route.id = "Bad";
  EXPECT_EQ(
      zc_engine::testing::error_of([&] { rt_.block_on(bridge_save_routes(state_, {route})); }),
      "Invalid audio bridge route id \"Bad\"");
  // The refused save left the earlier list in place.
  EXPECT_EQ(state_.engine->config().bridge.routes[0].id, "room");
  EXPECT_EQ(mac::to_string(mac::Gesture::needs_permission), "needs_permission");
}

TEST(NativeHost, RegisteredOnlyBesideTheProgramAndEveryOutcomeSaysWhy) {
  zc_test::TempDir dir("zc-native-host");
  zc_test::LogCapture log;
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  // Stands in for the writer of manifests. It records the call before it may throw, and its two
  // returned paths are what the outcome counts as `manifests`.
  const NativeHostInstaller installer = [&](const fs::path& host,
                                            const std::vector<std::string>& ids) {
    calls.emplace_back(host, ids);
    if (!zc_core::config::text::is_valid_utf8(host.native()))
      throw zc_core::Error("path contains invalid UTF-8 characters");
    return std::vector<fs::path>{"/a/com.harkwell.host.json", "/b/com.harkwell.host.json"};
  };
  const std::vector<std::string> ids{kExtensionId, "mimjdigbllfaoopbnkkmkicllcnpfkhp"};
  // No host program beside the executable: nothing is written, and the log and the outcome say
  // where it was looked for.
  const auto missing = install_host(installer, ids, dir.path() / "harkwell-desktop");
  // The host program is looked for before the installer is called, so a missing one never reaches
  // it.
  EXPECT_TRUE(calls.empty());
  const std::string reason = "harkwell-host is missing from " + dir.path().string();
  EXPECT_EQ(to_json(missing), (json{{"manifests", 0},
                                    {"path", (dir.path() / "harkwell-host").string()},
                                    {"reason", reason},
                                    {"state", "not_installed"}}));
  EXPECT_EQ(log.count("native messaging host not installed path=" +
                      (dir.path() / "harkwell-host").string() + " reason=" + reason),
            1u);

  // An empty file is enough, since only its presence beside the desktop program is checked here.
  put_file(dir.path() / "harkwell-host", "");
  const auto registered = install_host(installer, ids, dir.path() / "harkwell-desktop");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, dir.path() / "harkwell-host");
  EXPECT_EQ(calls[0].second, ids);
  EXPECT_EQ(std::string(kExtensionId).size(), 32u);
  EXPECT_EQ(log.count("native messaging host registered n=2"), 1u);
  EXPECT_EQ(to_json(registered), (json{{"manifests", 2},
                                       {"path", (dir.path() / "harkwell-host").string()},
                                       {"reason", nullptr},
                                       {"state", "registered"}}));

  // The byte 0xff cannot occur in valid UTF-8, yet Linux allows it in a file name, so the host is
  // found and the installer is what fails.
  const fs::path odd = dir.path() / "bad\xff";
  put_file(odd / "harkwell-host", "");
  const auto failed = install_host(installer, ids, odd / "harkwell-desktop");
  EXPECT_EQ(log.count("could not register native messaging host error=path contains invalid UTF-8 "
                      "characters"),
            1u);
  // The installer's exception does not reach the caller; it becomes a failed outcome that carries
  // its message.
  EXPECT_EQ(failed.state, HostRegistration::State::failed);
  EXPECT_EQ(failed.manifests, 0u);
  EXPECT_EQ(failed.reason, "path contains invalid UTF-8 characters");
  // The page gets the path as text: the stray byte as U+FFFD.
  EXPECT_EQ(to_json(failed)["path"], (dir.path() / "bad\xef\xbf\xbd" / "harkwell-host").string());
}

TEST(NativeHost, TheDesktopWritesTheBuiltinAndTheUsersIdsAndKeepsTheOutcome) {
  zc_test::TempDir dir("zc-native-host");
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  fs::create_directories(dir.path() / "config" / "chromium");
  // An empty installer selects the real one, which writes manifests below XDG_CONFIG_HOME. The bin
  // folder does not exist yet.
  NativeHost host({}, dir.path() / "bin" / "harkwell-desktop");
  EXPECT_EQ(to_json(host.last()), (json{{"manifests", 0},
                                        {"path", nullptr},
                                        {"reason", "not registered yet"},
                                        {"state", "not_installed"}}));
  zc_core::config::Config settings;
  // No host program yet: the outcome is kept until the next registration.
  EXPECT_EQ(host.update(settings).state, HostRegistration::State::not_installed);
  EXPECT_EQ(host.last().state, HostRegistration::State::not_installed);

  // The same NativeHost finds the program on its next update, so presence is checked anew each
  // time.
  put_file(dir.path() / "bin" / "harkwell-host", "");
  const std::string users = "mimjdigbllfaoopbnkkmkicllcnpfkhp";
  // Settings written before the built-in id was kept out of them may still hold it.
  settings.allowed_extension_ids = {users, kExtensionId, users};
  const auto outcome = host.update(settings);
  EXPECT_EQ(outcome.state, HostRegistration::State::registered);
  // Chromium's is the only browser folder made in this configuration home, hence one manifest.
  EXPECT_EQ(outcome.manifests, 1u);
  EXPECT_EQ(to_json(host.last()), to_json(outcome));
  std::ifstream in(dir.path() / "config" / "chromium" / "NativeMessagingHosts" /
                   "com.harkwell.host.json");
  const json manifest = json::parse(in);
  EXPECT_EQ(manifest["path"], (dir.path() / "bin" / "harkwell-host").string());
  // The built-in id comes first and each id appears once, although the settings held the user's id
  // twice and the built-in one between.
  EXPECT_EQ(manifest["allowed_origins"],
            json::array({"chrome-extension://" + std::string(kExtensionId) + "/",
                         "chrome-extension://" + users + "/"}));
  EXPECT_EQ(allowed_extension_ids(settings), (std::vector<std::string>{kExtensionId, users}));
}

}  // namespace
}  // namespace harkwell_desktop::bridge
