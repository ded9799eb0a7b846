#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <shared_mutex>

#include <sys/wait.h>

#include "harkwell_desktop/updater/app_updater.hpp"
#include "harkwell_desktop/updater/package.hpp"
#include "harkwell_desktop/updater/version.hpp"
#include "runtime_fixture.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/update_signer.hpp"

namespace harkwell_desktop::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Payload = nlohmann::ordered_json;

TEST(UpdateVersion, SemanticPrecedence) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"1.2.3", "1.2.3", 0},          {"1.2.4", "1.2.3", 1},
      {"1.10.0", "1.9.9", 1},         {"2.0.0", "10.0.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"v1.0.0+build.7", "1.0.0", 0}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  for (const auto& [a, b, want] : cases) {
    const auto va = Version::parse(a), vb = Version::parse(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_EQ(va->compare(*vb), want) << a << " vs " << b;
    EXPECT_EQ(vb->compare(*va), -want) << b << " vs " << a;
  }
  for (const std::string bad :
       {"1.2", "01.2.3", "1.2.3-", "1.2.3+", "a.b.c", "1.2.3.4", "", "1..3"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

// The installation of "0.1.0" in a temporary tree, a signed "0.2.0" package of a new one, and a
// loopback HTTPS site serving the manifest and the package.
struct UpdaterTest : ::testing::Test {
  testing::TestRuntime runtime;
  zc_test::TempDir tmp{"zc-updater"};
  fs::path app = tmp / "app";
  zc_test::UpdateSigner signer;
  zc_test::HttpServer site{zc_test::HttpServer::Scheme::Https};
  std::string package_bytes;
  std::string signature;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Payload> events;
  std::shared_mutex recording_gate;  // what the engine's gate does: shared while recording
  std::vector<std::string> restarted;
  bool gate_held_at_restart = false;

  void SetUp() override {
    write(app / "bin" / "harkwell-desktop", "#!/bin/sh\necho old\n", true);
    write(app / "VERSION", "0.1.0");
    const fs::path tree = tmp / "tree";
    write(tree / "bin" / "harkwell-desktop", "#!/bin/sh\necho new\n", true);
    write(tree / "VERSION", "0.2.0");
    write(tree / "share" / "harkwell" / "ui.txt", std::string(100000, 'u'));
    zc_test::UpdateSigner::pack(tree, tmp / "pkg.tar.gz");
    package_bytes = zc_test::read_file(tmp / "pkg.tar.gz");
    signature = signer.sign(tmp / "pkg.tar.gz");
    site.start();
    offer("0.2.0", signature);
    site.on("GET", "/pkg/harkwell-0.2.0.tar.gz",
            zc_test::Reply::text(200, package_bytes, "application/gzip"));
  }
  static void write(const fs::path& p, const std::string& text, bool exec = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read);
  }
  void offer(const std::string& version, const std::string& sig,
             const std::string& path = "/pkg/harkwell-0.2.0.tar.gz") {
    site.on(
        "GET", "/updates/linux-x86_64/latest.json",
        zc_test::Reply::json(
            200, json({{"version", version}, {"url", site.base_url() + path}, {"signature", sig}})
                     .dump()));
  }
  UpdaterOptions options() {
    UpdaterOptions o;
    o.config = UpdateConfig{site.url("/updates/linux-x86_64/latest.json"), signer.public_key(),
                            "0.1.0", app};
    o.ca_file = site.ca_file().string();
    o.first_check = std::chrono::hours(1);
    o.emit = [this](const std::string& event, const Payload& payload) {
      EXPECT_EQ(event, "app-update");
      {
        std::lock_guard lock(mu);
        events.push_back(payload);
      }
      changed.notify_all();
    };
    o.reserve = [this]() -> std::shared_ptr<void> {
      if (!recording_gate.try_lock()) return nullptr;
      return std::shared_ptr<void>(static_cast<void*>(&recording_gate),
                                   [this](void*) { recording_gate.unlock(); });
    };
    o.restart = [this](const fs::path& program) {
      gate_held_at_restart = !recording_gate.try_lock_shared();
      if (!gate_held_at_restart) recording_gate.unlock_shared();
      restarted.push_back(program.string());
    };
    return o;
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.dump());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  void check(const std::shared_ptr<AppUpdater>& u) { runtime.rt.block_on(check_app_update(u)); }
  void install(const std::shared_ptr<AppUpdater>& u) { runtime.rt.block_on(install_app_update(u)); }
};

constexpr char kReady[] = R"({"phase":"ready","version":"0.2.0","problem":null})";

TEST_F(UpdaterTest, WithoutConfigurationNothingEverHappens) {
  auto o = options();
  o.config.reset();
  auto u = start(runtime.rt.executor(), o);
  EXPECT_EQ(app_update_status(*u).dump(), R"({"phase":"disabled"})");
  check(u);
  install(u);
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndWaitsForTheUser) {
  auto u = start(runtime.rt.executor(), options());
  EXPECT_EQ(app_update_status(*u).dump(), R"({"phase":"idle"})");
  check(u);
  EXPECT_EQ(phases(),
            (std::vector<std::string>{R"({"phase":"checking"})",
                                      R"({"phase":"downloading","version":"0.2.0"})", kReady}));
  EXPECT_EQ(app_update_status(*u).dump(), kReady);
  const auto before = site.request_count();
  check(u);  // a release waits for the user: nothing is looked up again
  EXPECT_EQ(site.request_count(), before);
  EXPECT_EQ(phases().size(), 3u);
}

TEST_F(UpdaterTest, CurrentAndFailedChecks) {
  zc_test::LogCapture log;
  struct Case {
    std::function<void()> script;
    std::string last;
  };
  const std::string current = R"({"phase":"current"})", failed = R"({"phase":"failed"})";
  const Case cases[] = {
      {[&] { offer("0.1.0", signature); }, current},
      {[&] { offer("0.0.9", signature); }, current},
      {[&] { offer("0.1.0-rc.1", signature); }, current},
      {[&] { offer("0.2.0", "AAAA" + signature.substr(4)); }, failed},  // bad signature
      {[&] { offer("0.2.0", signature, "/missing.tar.gz"); }, failed},
      {[&] {
         site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(200, "{}"));
       },
       failed},
      {[&] {
         site.on("GET", "/updates/linux-x86_64/latest.json",
                 zc_test::Reply::json(200, json({{"version", "0.2.0"},
                                                 {"url", "http://127.0.0.1/pkg.tar.gz"},
                                                 {"signature", signature}})
                                               .dump()));
       },
       failed},
      {[&] {
         site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(503, "{}"));
       },
       failed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].script();
    auto u = start(runtime.rt.executor(), options());
    clear();
    check(u);
    const auto got = phases();
    ASSERT_FALSE(got.empty()) << i;
    EXPECT_EQ(got.front(), R"({"phase":"checking"})") << i;
    EXPECT_EQ(got.back(), cases[i].last) << i;
    install(u);  // nothing prepared: nothing happens
    EXPECT_EQ(phases(), got) << i;
  }
  EXPECT_EQ(log.count("could not prepare app update"), 5u);
  EXPECT_EQ(fs::exists(app / "VERSION") ? zc_test::read_file(app / "VERSION") : "", "0.1.0");
}

TEST_F(UpdaterTest, OneCheckOrInstallationAtATime) {
  auto u = start(runtime.rt.executor(), options());
  auto gate = std::make_shared<zc_test::Gate>();
  auto slow = zc_test::Reply::text(200, package_bytes, "application/gzip");
  slow.holds.push_back({0, gate});
  site.on("GET", "/pkg/harkwell-0.2.0.tar.gz", slow);
  auto running = std::async(std::launch::async, [&] { check(u); });
  ASSERT_TRUE(wait_events(2));  // downloading
  check(u);
  install(u);
  EXPECT_EQ(app_update_status(*u).dump(), R"({"phase":"downloading","version":"0.2.0"})");
  gate->open();
  running.get();
  EXPECT_EQ(phases().size(), 3u);
  EXPECT_EQ(phases().back(), kReady);
}

TEST_F(UpdaterTest, InstallationWaitsForIdleAndConfirmsTheRelease) {
  auto u = start(runtime.rt.executor(), options());
  check(u);
  clear();
  // A recording runs: nothing is installed.
  recording_gate.lock_shared();
  install(u);
  recording_gate.unlock_shared();
  EXPECT_EQ(
      phases(),
      (std::vector<std::string>{R"({"phase":"ready","version":"0.2.0","problem":"recording"})"}));
  // The site cannot confirm.
  clear();
  site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(500, "{}"));
  install(u);
  EXPECT_EQ(phases(),
            (std::vector<std::string>{R"({"phase":"installing","version":"0.2.0"})",
                                      R"({"phase":"ready","version":"0.2.0","problem":"check"})"}));
  // A newer release is offered meanwhile: the package goes, the next check fetches the new one.
  clear();
  offer("0.3.0", signature);
  install(u);
  EXPECT_EQ(phases().back(), R"({"phase":"idle"})");
  install(u);
  EXPECT_EQ(phases().size(), 2u) << "nothing prepared any more";
  check(u);
  EXPECT_EQ(phases().back(), R"({"phase":"ready","version":"0.3.0","problem":null})");
  // Withdrawn: current.
  clear();
  offer("0.1.0", signature);
  install(u);
  EXPECT_EQ(phases().back(), R"({"phase":"current"})");
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0");
}

TEST_F(UpdaterTest, PackageFailingItsCheckAtInstallationIsNotUnpacked) {
  auto u = start(runtime.rt.executor(), options());
  auto tampered = std::make_shared<Prepared>();
  tampered->offer = {"0.2.0", site.url("/pkg/harkwell-0.2.0.tar.gz"), signature};
  tampered->package = package_bytes;
  tampered->package[tampered->package.size() / 2] ^= 0x01;
  u->set_prepared(tampered);
  zc_test::LogCapture log;
  install(u);
  install(u);  // the prepared update stays: the user may try again
  EXPECT_EQ(phases(), (std::vector<std::string>{
                          R"({"phase":"installing","version":"0.2.0"})",
                          R"({"phase":"ready","version":"0.2.0","problem":"install"})",
                          R"({"phase":"installing","version":"0.2.0"})",
                          R"({"phase":"ready","version":"0.2.0","problem":"install"})"}));
  EXPECT_EQ(log.count("could not install app update"), 2u);
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0");
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) beside += e.path().filename() != "app";
  EXPECT_EQ(beside, 2u) << "only the tree and the package: nothing unpacked";
  EXPECT_TRUE(recording_gate.try_lock()) << "the reservation was let go";
  recording_gate.unlock();
}

TEST_F(UpdaterTest, InstallSwapsTheFolderAndStartsTheNewProgramHoldingTheGate) {
  auto u = start(runtime.rt.executor(), options());
  check(u);
  clear();
  install(u);
  ASSERT_EQ(restarted, (std::vector<std::string>{(app / "bin" / "harkwell-desktop").string()}));
  EXPECT_TRUE(gate_held_at_restart);
  EXPECT_FALSE(recording_gate.try_lock_shared()) << "held until the process ends";
  EXPECT_EQ(phases(), (std::vector<std::string>{R"({"phase":"installing","version":"0.2.0"})"}));
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.2.0");
  EXPECT_EQ(zc_test::read_file(app / "share" / "harkwell" / "ui.txt").size(), 100000u);
  EXPECT_TRUE((fs::status(app / "bin" / "harkwell-desktop").permissions() &
               fs::perms::owner_exec) != fs::perms::none);
  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind(".app.old-", 0) == 0) old.push_back(e.path());
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(zc_test::read_file(old[0] / "app" / "VERSION"), "0.1.0");
  // The next start removes it.
  auto o = options();
  auto next = start(runtime.rt.executor(), o);
  EXPECT_FALSE(fs::exists(old[0]));
}

TEST_F(UpdaterTest, UnsafePackagesAreRefusedBeforeTheSwap) {
  const fs::path evil = tmp / "evil";
  write(evil / "x", "x");
  const std::string cases[] = {
      "tar -czf '" + (tmp / "p1.tgz").string() + "' -C '" + evil.string() +
          "' --transform 's,^,../,' x",
      "tar -czf '" + (tmp / "p2.tgz").string() + "' -P '" + (evil / "x").string() + "'",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(std::system(cases[i].c_str()), 0);
    const auto bytes = zc_test::read_file(tmp / ("p" + std::to_string(i + 1) + ".tgz"));
    EXPECT_THROW(unpack_and_swap(bytes, app), zc_core::Error) << i;
    EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0");
  }
  EXPECT_THROW(unpack_and_swap("not a package", app), zc_core::Error);
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_TRUE(signature_valid(package_bytes, signature, signer.public_key()));
  EXPECT_FALSE(signature_valid(package_bytes + "x", signature, signer.public_key()));
  EXPECT_FALSE(signature_valid(package_bytes, "bm90IGEgc2lnbmF0dXJl", signer.public_key()));
  EXPECT_THROW(signature_valid(package_bytes, signature, "bm90IGEga2V5"), zc_core::Error);
}

TEST_F(UpdaterTest, ChecksTenSecondsAfterStartThenAPeriodAfterEachCheck) {
  auto gate = std::make_shared<zc_test::Gate>();
  auto held = zc_test::Reply::json(
      200, json({{"version", "0.1.0"}, {"url", ""}, {"signature", ""}}).dump());
  held.holds.push_back({0, gate});
  site.on("GET", "/updates/linux-x86_64/latest.json", held);
  auto o = options();
  o.first_check = std::chrono::milliseconds(150);
  o.period = std::chrono::milliseconds(400);
  std::vector<std::chrono::steady_clock::time_point> at;
  auto emit = o.emit;
  o.emit = [&, emit](const std::string& e, const Payload& p) {
    {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    emit(e, p);
  };
  const auto started = std::chrono::steady_clock::now();
  auto u = start(runtime.rt.executor(), o);
  ASSERT_TRUE(site.wait_for_requests(1, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a long check
  gate->open();
  ASSERT_TRUE(wait_events(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(events[0].dump(), R"({"phase":"checking"})");
  EXPECT_EQ(events[1].dump(), R"({"phase":"current"})");
  EXPECT_EQ(events[2].dump(), R"({"phase":"checking"})");
  EXPECT_GE(at[0] - started, std::chrono::milliseconds(150));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(400)) << "measured from the check's end";
}

}  // namespace
}  // namespace harkwell_desktop::updater

namespace harkwell_desktop::updater {
namespace {

// A real process installs the update over its folder and becomes the new program.
TEST_F(UpdaterTest, InstalledProgramRunsInPlaceOfTheOldOne) {
  const fs::path tree = tmp / "tree";
  const fs::path marker = tmp / "marker.txt";
  write(tree / "bin" / "harkwell-desktop",
        "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$*\" > \"$ZC_UPDATE_MARKER\"\n", true);
  zc_test::UpdateSigner::pack(tree, tmp / "pkg2.tar.gz");
  site.on("GET", "/pkg/harkwell-0.2.0.tar.gz",
          zc_test::Reply::text(200, zc_test::read_file(tmp / "pkg2.tar.gz"), "application/gzip"));
  offer("0.2.0", signer.sign(tmp / "pkg2.tar.gz"));
  const std::string manifest = site.url("/updates/linux-x86_64/latest.json");
  const std::string command =
      "ZC_UPDATE_MARKER='" + marker.string() + "' '" + ZC_DESKTOP_UPDATE_HELPER + "' '" + manifest +
      "' '" + site.ca_file().string() + "' '" + signer.public_key() + "' '" + app.string() + "'";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  EXPECT_EQ(zc_test::read_file(marker), (app / "bin" / "harkwell-desktop").string() + "|" +
                                            manifest + " " + site.ca_file().string() + " " +
                                            signer.public_key() + " " + app.string() + "\n");
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.2.0");
}

}  // namespace
}  // namespace harkwell_desktop::updater
