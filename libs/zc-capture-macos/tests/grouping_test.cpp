// Application identity on fixture proc trees and application folders.
#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "identity_cache.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos::grouping;

constexpr const char* kWebScope =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/"
    "app-gnome-org.example.Browser-100.scope";
constexpr const char* kService =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Chat@a1b2c3.service";

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // A browser started by the desktop in its scope, with a helper in the same scope.
    t.entry("org.example.Browser", "Name=Example Browser\nExec=/opt/browser/browser %U\n");
    t.add(FixtureProc(100, "browser", "/opt/browser/browser").in(kWebScope));
    t.add(FixtureProc(130, "helper", "/opt/browser/helper").parent(1).in(kWebScope).started(2000));
    // A chat service whose unit name does not carry its main process: the oldest one is it.
    t.entry("org.example.Chat", "Name=Chat\nTryExec=/opt/chat/chat\nExec=chat-launcher\n");
    t.add(FixtureProc(150, "chat-renderer", "/opt/chat/renderer").in(kService).started(5000));
    t.add(FixtureProc(140, "chat", "/opt/chat/chat").in(kService).started(4000));
    // A command-line tool inside a shell inside a terminal, outside any scope.
    t.entry("org.example.Terminal", "Name=Terminal\nExec=/opt/term/example-term\n");
    t.add(FixtureProc(200, "example-term", "/opt/term/example-term"));
    t.add(FixtureProc(201, "bash", "/usr/bin/bash").parent(200));
    t.add(FixtureProc(202, "sometool", "/usr/bin/sometool").parent(201));
    // System helpers: an executable under /usr/libexec, an entry hidden from menus; each with a
    // child that is no application.
    t.entry("org.example.Helper", "Name=Helper\nExec=/usr/libexec/example-helper\n");
    t.add(FixtureProc(300, "example-helper", "/usr/libexec/example-helper"));
    t.add(FixtureProc(301, "worker", "/opt/worker").parent(300));
    t.entry("org.example.Agent", "Name=Agent\nNoDisplay=true\nExec=/opt/agent/agent\n");
    t.add(FixtureProc(310, "agent", "/opt/agent/agent"));
    t.add(FixtureProc(311, "agent-tool", "/opt/agent/tool").parent(310));
    // Flatpak apps, one exported as an entry and one not.
    t.entry("org.example.Flat", "Name=Flat Player\nExec=/usr/bin/flatpak run org.example.Flat\n");
    t.add(FixtureProc(400, "player", "/app/bin/player")
              .flatpak("[Application]\nname=org.example.Flat\n[Instance]\napp-path=/var/lib/"
                       "flatpak/app/org.example.Flat/x86_64/stable/abc/files\n"));
    t.add(FixtureProc(410, "other", "/app/bin/other")
              .flatpak("[Application]\nname=org.example.Bare\n[Instance]\napp-path=/var/lib/"
                       "flatpak/app/org.example.Bare/x86_64/stable/def/files\n"));
    // Snaps, with and without their entry.
    t.entry("example_example", "Name=Example Snap\nExec=env X=1 /snap/bin/example\n");
    t.add(FixtureProc(500, "example", "/snap/example/12/usr/bin/example"));
    t.add(FixtureProc(510, "other", "/snap/other/3/bin/other"));
    // An entry without a name.
    t.entry("org.example.NoName", "Exec=/opt/noname/run\n");
    t.add(FixtureProc(600, "run", "/opt/noname/run"));
  }
  FixtureTree t;
};

TEST_F(Identity, CandidatesAndBundlesDecide) {
  const std::string flat_entry = t.entry_path("org.example.Flat");
  const struct {
    std::int32_t pid;
    AppIdentity expected;
  } cases[] = {
      // The helper of a browser goes by the main process of its scope.
      {130,
       {"org.example.Browser", "Example Browser", "org.example.Browser",
        t.entry_path("org.example.Browser"), 100}},
      {150,
       {"org.example.Chat", "Chat", "org.example.Chat", t.entry_path("org.example.Chat"), 140}},
      // A tool goes by the terminal among its parents.
      {202,
       {"org.example.Terminal", "Terminal", "org.example.Terminal",
        t.entry_path("org.example.Terminal"), 200}},
      // A system helper identifies itself, never its children.
      {300,
       {"org.example.Helper", "Helper", "org.example.Helper", t.entry_path("org.example.Helper"),
        300}},
      {301, {"pid:301", "worker", std::nullopt, std::nullopt, 301}},
      {310,
       {"org.example.Agent", "Agent", "org.example.Agent", t.entry_path("org.example.Agent"), 310}},
      {311, {"pid:311", "agent-tool", std::nullopt, std::nullopt, 311}},
      {400, {"org.example.Flat", "Flat Player", "org.example.Flat", flat_entry, 400}},
      {410,
       {"org.example.Bare", "org.example.Bare", "org.example.Bare",
        "/var/lib/flatpak/app/org.example.Bare/x86_64/stable/def/files", 410}},
      {500, {"example_example", "Example Snap", "example_example", "/snap/example", 500}},
      {510, {"/snap/other", "other", std::nullopt, "/snap/other", 510}},
      // Without a Name, the entry's file name without its extension.
      {600,
       {"org.example.NoName", "org.example.NoName", "org.example.NoName",
        t.entry_path("org.example.NoName"), 600}},
      {999, {"pid:999", "pid 999", std::nullopt, std::nullopt, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(identify(c.pid, t.src()), c.expected) << c.pid;
}

TEST_F(Identity, PathsAndBundles) {
  EXPECT_EQ(exe_path(202, t.src()), "/usr/bin/sometool");
  EXPECT_EQ(exe_path(999, t.src()), std::nullopt);
  EXPECT_EQ(outermost_app("/snap/example/12/usr/bin/example", t.src()), "/snap/example");
  EXPECT_EQ(outermost_app("/opt/term/example-term", t.src()), t.entry_path("org.example.Terminal"));
  EXPECT_EQ(outermost_app("/usr/bin/sometool", t.src()), std::nullopt);
  EXPECT_EQ(bundle_info(t.entry_path("org.example.Chat"), t.src()),
            (BundleInfo{"org.example.Chat", "Chat"}));
  EXPECT_EQ(bundle_info(t.entry_path("org.example.NoName"), t.src()),
            (BundleInfo{"org.example.NoName", std::nullopt}));
  EXPECT_EQ(bundle_info("/snap/example", t.src()), (BundleInfo{"example_example", "Example Snap"}));
  EXPECT_EQ(bundle_info("/nowhere/missing.desktop", t.src()), BundleInfo{});
}

TEST_F(Identity, ProcessNamesLongerThanTheKernelKeeps) {
  t.add(FixtureProc(700, "speech-dispatch", "/usr/bin/speech-dispatcher")
            .command("/usr/bin/speech-dispatcher"));
  t.add(FixtureProc(701, "abcdefghijklmno", "/usr/bin/x").command("/usr/bin/other-name"));
  EXPECT_EQ(process_name(700, t.src()), "speech-dispatcher");
  EXPECT_EQ(process_name(701, t.src()), "abcdefghijklmno");
  EXPECT_EQ(process_name(202, t.src()), "sometool");
  EXPECT_EQ(process_name(999, t.src()), std::nullopt);
}

// Identities are remembered per process; each change that makes it another process, or another
// application, is seen at the next call.
TEST_F(Identity, RememberedOnlyWhileTheProcessAndTheEntriesStay) {
  t.entry("org.example.Tool", "Name=Tool\nExec=/opt/tool/tool\n");
  const struct {
    const char* change;
    FixtureProc before, now;
    const char* entry;  // a desktop entry added with the change, or null
    std::string app_id;
  } cases[] = {
      {"nothing", FixtureProc(700, "tool", "/opt/tool/tool"),
       FixtureProc(700, "tool", "/opt/tool/tool"), nullptr, "org.example.Tool"},
      {"pid used again", FixtureProc(700, "tool", "/usr/bin/tool"),
       FixtureProc(700, "tool", "/usr/bin/tool").parent(200).started(9000), nullptr,
       "org.example.Terminal"},
      {"program replaced", FixtureProc(700, "tool", "/opt/tool/tool"),
       FixtureProc(700, "chat", "/opt/chat/chat"), nullptr, "org.example.Chat"},
      {"executable only", FixtureProc(700, "tool", "/opt/tool/tool"),
       FixtureProc(700, "tool", "/opt/other/tool"), nullptr, "pid:700"},
      {"entry installed", FixtureProc(700, "tool", "/opt/new/tool"),
       FixtureProc(700, "tool", "/opt/new/tool"), "Name=New\nExec=/opt/new/tool\n",
       "org.example.New"},
  };
  for (const auto& c : cases) {
    t.add(c.before);
    identify(700, t.src());
    t.remove(700);
    t.add(c.now);
    if (c.entry) t.entry("org.example.New", c.entry);
    EXPECT_EQ(identify(700, t.src()).app_id, c.app_id) << c.change;
    t.remove(700);
    std::filesystem::remove(t.entry_path("org.example.New"));
  }
}

TEST_F(Identity, EndedProcessesAreForgotten) {
  t.add(FixtureProc(700, "tool", "/opt/tool/tool"));
  identify(700, t.src());
  identify(202, t.src());
  auto& cache = t.src().identities();
  ASSERT_EQ(cache.size(), 2u);
  t.remove(700);
  cache.forget_gone(t.src(), {});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(identify(202, t.src()).app_id, "org.example.Terminal");
}

TEST(IsIgnored, WholeNamesWithoutRegardToCase) {
  const std::pair<const char*, bool> cases[] = {
      {"COREAUDIOD", true},  {"windowserver", true},   {"coreaudiod2", false},
      {"", false},           {"PipeWire-Pulse", true}, {"speech-dispatcher", true},
      {"wireplumber", true}, {"pulseaudio ", false},   {"browser", false},
  };
  for (auto [name, ignored] : cases) EXPECT_EQ(is_ignored(name), ignored) << name;
}

}  // namespace
}  // namespace zc_capture_test
