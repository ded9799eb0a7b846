// The audio application list on a simulated sound server and fixture trees.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "fixture_tree.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/sim_audio_system.hpp"
#include "zc_core/json/writer.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos;
using Step = SimAudioSystem::Step;

constexpr const char* kBrowserScope =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/"
    "app-gnome-org.example.Browser-100.scope";

class AppList : public ::testing::Test {
 protected:
  void SetUp() override {
    t.entry("org.example.Browser", "Name=Example Browser\nExec=/opt/browser/browser\n");
    t.add(FixtureProc(100, "browser", "/opt/browser/browser").in(kBrowserScope));
    t.add(FixtureProc(130, "helper", "/opt/browser/helper").in(kBrowserScope).started(2000));
    t.add(FixtureProc(131, "helper", "/opt/browser/helper").in(kBrowserScope).started(2100));
    t.add(FixtureProc(200, "sometool", "/usr/bin/sometool"));
    t.add(FixtureProc(201, "quiettool", "/usr/bin/quiettool"));
    t.add(FixtureProc(300, "coreaudiod", "/usr/sbin/coreaudiod"));
    t.add(FixtureProc(301, "WINDOWSERVER", "/usr/sbin/ws"));
    t.add(FixtureProc(302, "pipewire-pulse", "/usr/bin/pipewire-pulse"));
  }
  Platform platform() {
    return Platform{sim, steady_clock(), t.sources(), granted_permission(), self, true};
  }

  FixtureTree t;
  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  std::int32_t self = 1;
};

TEST_F(AppList, MergesDesktopApplicationsAndSoundProcesses) {
  // The browser runs in its scope but has never made a sound.
  const auto idle = list_apps(platform());
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0], (AppAudioInfo{"org.example.Browser",
                                   "org.example.Browser",
                                   "Example Browser",
                                   t.entry_path("org.example.Browser"),
                                   {100},
                                   {},
                                   false,
                                   false}));

  // Its helpers play and record; a tool plays; another tool only keeps a connection; system
  // processes play.
  const auto h1 = sim->add_process(130, "Browser Helper", true, false);
  const auto h2 = sim->add_process(131, "Browser Helper", false, true);
  const auto tool = sim->add_process(200, "Some Tool", true, false);
  sim->add_process(201, "Quiet Tool", false, false);
  sim->add_process(300, "", true, false);
  sim->add_process(301, "", true, false);
  sim->add_process(302, "", true, true);
  const auto apps = list_apps(platform());
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (AppAudioInfo{"org.example.Browser",
                                   "org.example.Browser",
                                   "Example Browser",
                                   t.entry_path("org.example.Browser"),
                                   {100, 130, 131},
                                   {std::min(h1, h2), std::max(h1, h2)},
                                   true,
                                   true}));
  // A process outside any application is listed while it plays, by the name it gave the server.
  EXPECT_EQ(apps[1],
            (AppAudioInfo{
                "pid:200", std::nullopt, "Some Tool", std::nullopt, {200}, {tool}, true, false}));

  EXPECT_EQ(capture::find_app(platform(), "pid:200"), apps[1]);
  EXPECT_EQ(capture::find_app(platform(), "pid:2"), std::nullopt);
  EXPECT_EQ(capture::find_app(platform(), "org.example.browser"), std::nullopt);
}

TEST_F(AppList, SortsPlayingFirstThenByNameIgnoringCase) {
  t.entry("com.b", "Name=Ark\nExec=/opt/b\n");
  t.entry("com.a", "Name=ark\nExec=/opt/a\n");
  t.entry("com.z", "Name=yodel\nExec=/opt/z\n");
  t.entry("com.c", "Name=Arkade\nExec=/opt/c\n");
  t.add(FixtureProc(400, "b", "/opt/b"));
  t.add(FixtureProc(401, "a", "/opt/a"));
  t.add(FixtureProc(402, "z", "/opt/z"));
  t.add(FixtureProc(403, "c", "/opt/c"));
  for (std::int32_t pid : {400, 401, 403}) sim->add_process(pid, "", false, false);
  sim->add_process(402, "", true, false);
  std::vector<std::string> order;
  for (const auto& app : list_apps(platform())) order.push_back(app.name);
  EXPECT_EQ(order, (std::vector<std::string>{"yodel", "ark", "Ark", "Arkade", "Example Browser"}));
}

TEST_F(AppList, LeavesOutTheProgramItself) {
  // Our own process, and a process that goes by us (a child of ours in our application).
  t.entry("com.harkwell.desktop", "Name=Harkwell\nExec=/opt/harkwell/harkwell-desktop\n");
  t.add(FixtureProc(800, "harkwell-deskto", "/opt/harkwell/harkwell-desktop"));
  t.add(FixtureProc(801, "harkwell-helper", "/opt/harkwell/helper").parent(800));
  self = 800;
  sim->add_process(800, "Harkwell", true, true);
  sim->add_process(801, "Harkwell", true, false);
  for (const auto& app : list_apps(platform())) EXPECT_NE(app.app_id, "com.harkwell.desktop");
}

TEST_F(AppList, LeavesOutTheProcessesTheProgramStartedButNotApplicationsItOpened) {
  // The program runs from a build folder, without a desktop entry, in a terminal that has one:
  // its web view's process plays the page's audio and has a child of its own. A tool the
  // terminal's shell started beside the program is someone else's, and so is a player the
  // program opened that is an application of its own.
  t.entry("org.example.Terminal", "Name=Terminal\nExec=/usr/bin/terminal\n");
  t.entry("org.example.Player", "Name=Player\nExec=/opt/player/player\n");
  t.add(FixtureProc(600, "terminal", "/usr/bin/terminal"));
  t.add(FixtureProc(700, "bash", "/usr/bin/bash").parent(600));
  t.add(FixtureProc(800, "harkwell-deskto", "/work/build/bin/harkwell-desktop").parent(700));
  t.add(FixtureProc(801, "WebKitWebProces", "/usr/lib/webkit/WebKitWebProcess").parent(800));
  t.add(FixtureProc(802, "gst-plugin-scan", "/usr/lib/gst-plugin-scanner").parent(801));
  t.add(FixtureProc(803, "othertool", "/usr/bin/othertool").parent(700));
  t.add(FixtureProc(804, "player", "/opt/player/player").parent(800));
  self = 800;
  sim->add_process(800, "harkwell-desktop", true, false);
  sim->add_process(801, "WebKitWebProcess", true, false);
  sim->add_process(802, "gst-plugin-scanner", true, false);
  const auto tool = sim->add_process(803, "Other Tool", true, false);
  const auto player = sim->add_process(804, "Player", true, false);
  std::map<std::string, std::vector<AudioObjectId>> listed;
  for (const auto& app : list_apps(platform())) listed[app.app_id] = app.process_objs;
  EXPECT_EQ(listed, (std::map<std::string, std::vector<AudioObjectId>>{
                        {"org.example.Browser", {}},
                        {"org.example.Player", {player}},
                        {"org.example.Terminal", {tool}},
                    }));

  // A program that does not claim its children (a test's players) still lists them.
  auto platform_of_all = platform();
  platform_of_all.own_children = false;
  std::size_t terminal = 0;
  for (const auto& app : list_apps(platform_of_all)) {
    if (app.app_id == "org.example.Terminal") terminal = app.process_objs.size();
  }
  EXPECT_EQ(terminal, 3u);
}

TEST_F(AppList, FailsOnlyWhenTheProcessListCannotBeRead) {
  sim->fail(Step::ProcessList, 7);
  try {
    list_apps(platform());
    FAIL() << "no error";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "process list: simulated failure (7)");
  }
  EXPECT_THROW(capture::find_app(platform(), "pid:200"), zc_core::Error);
}

TEST_F(AppList, AWatchedAppIsSeenAsTheListingSeesIt) {
  // One watch follows the browser through its life; after every change it gives what a whole
  // listing gives, while it reads only the server's objects and the processes it saw before.
  capture::AppWatch watch(platform(), "org.example.Browser");
  EXPECT_EQ(watch.list(), capture::find_app(platform(), "org.example.Browser"));
  AudioObjectId h1 = 0, h2 = 0, h3 = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"a helper plays", [&] { h1 = sim->add_process(130, "Browser Helper", true, false); }},
      {"another records", [&] { h2 = sim->add_process(131, "Browser Helper", false, true); }},
      {"a tool plays beside it", [&] { sim->add_process(200, "Some Tool", true, false); }},
      {"the first stops playing", [&] { sim->set_running(h1, false, false); }},
      {"the first leaves the server", [&] { sim->remove_process(h1); }},
      {"the second ends", [&] {
         sim->remove_process(h2);
         t.remove(131);
       }},
      {"a new process takes the main one's number", [&] {
         t.remove(100);
         t.add(FixtureProc(100, "sometool", "/usr/bin/sometool").started(9000));
       }},
      {"the browser starts again", [&] {
         t.remove(100);
         t.add(FixtureProc(100, "browser", "/opt/browser/browser").in(kBrowserScope).started(9100));
         h3 = sim->add_process(130, "Browser Helper", true, false);
       }},
      {"it is gone", [&] {
         t.remove(100);
         t.remove(130);
         sim->remove_process(h3);
       }},
  };
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    change();
    const auto seen = watch.look();
    EXPECT_EQ(seen, capture::find_app(platform(), "org.example.Browser"));
  }
}

TEST_F(AppList, ValueFormListsKeysInOrder) {
  const AppAudioInfo app{"pid:7", std::nullopt, "Tool", std::nullopt, {7}, {3}, true, false};
  EXPECT_EQ(zc_core::json::dump_compact(app.to_value()),
            R"({"app_id":"pid:7","bundle_id":null,"bundle_path":null,"is_emitting":true,)"
            R"("is_recording":false,"name":"Tool","pids":[7],"process_objs":[3]})");
}

}  // namespace
}  // namespace zc_capture_test
