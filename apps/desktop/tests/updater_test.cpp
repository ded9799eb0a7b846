/*
 * Runs the updater against a loopback HTTPS site and a throwaway installation folder, from version
 * ordering through checking and installing to the removal of old versions. The fixture publishes a
 * manifest and a signed package, and its options lead the updater's events, its reservation of the
 * recording gate and its restart into fields the tests read. A typical test starts an updater,
 * runs check and install to their end on the runtime, then compares the reported status JSON, the
 * number of requests and the files on disk. Events pile up in one list guarded by a mutex, so a
 * test clears it before a step whose events it wants to see alone.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <shared_mutex>

#include <sys/wait.h>

#include "harkwell_desktop/updater/app_updater.hpp"
#include "harkwell_desktop/updater/package.hpp"
#include "harkwell_desktop/updater/version.hpp"
#include "runtime_fixture.hpp"
#include "scoped_env.hpp"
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
  // Numbers compare as numbers (1.10.0 is above 1.9.9, and pre-release 2 is below 10), a
  // pre-release ranks below its release, a numeric identifier ranks below an alphabetic one, and a
  // leading v or build metadata carries no weight.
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
    // Comparing the swapped pair must give the opposite sign, so the table needs each pair in one
    // direction only.
    EXPECT_EQ(vb->compare(*va), -want) << b << " vs " << a;
  }
  // Too few or too many parts, a leading zero, letters for numbers and an empty suffix after "-"
  // or "+" must all yield no version instead of a guess.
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

  // Guards `events`, and in the timing test its local list of time points as well.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Payload> events;
  std::shared_mutex recording_gate;  // what the engine's gate does: shared while recording
  // The restart hook writes this and the flag below without taking `mu`; tests read them once
  // install has returned.
  std::vector<std::string> restarted;
  bool gate_held_at_restart = false;

  void SetUp() override {
    // The two trees differ in VERSION, in the marker and in the program's text, so reading VERSION
    // under `app` tells which release is in place.
    write(app / "bin" / "harkwell-desktop", "#!/bin/sh\necho old\n", true);
    write(app / "VERSION", "0.1.0");
    write(app / ".harkwell-install", "0.1.0\n");
    const fs::path tree = tmp / "tree";
    write(tree / "bin" / "harkwell-desktop", "#!/bin/sh\necho new\n", true);
    write(tree / "VERSION", "0.2.0");
    write(tree / ".harkwell-install", "0.2.0\n");
    write(tree / "share" / "harkwell" / "ui.txt", std::string(100000, 'u'));
    zc_test::UpdateSigner::pack(tree, tmp / "pkg.tar.gz");
    package_bytes = zc_test::read_file(tmp / "pkg.tar.gz");
    signature = signer.sign(tmp / "pkg.tar.gz");
    site.start();
    offer("0.2.0", signature);
    site.on("GET", "/pkg/harkwell-0.2.0.tar.gz",
            zc_test::Reply::text(200, package_bytes, "application/gzip"));
  }
  // Creates missing parent folders and replaces earlier content. With `exec` the mode becomes
  // exactly 0740, owner everything and group read. It is static so that update_install_at can call
  // it without a fixture.
  static void write(const fs::path& p, const std::string& text, bool exec = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read);
  }
  // Scripts the manifest reply; a later call replaces the earlier one, which is how tests change
  // the offer under a running updater. Version, signature and path are passed on unchecked, so a
  // test can combine ones that do not belong together.
  void offer(const std::string& version, const std::string& sig,
             const std::string& path = "/pkg/harkwell-0.2.0.tar.gz") {
    site.on(
        "GET", "/updates/linux-x86_64/latest.json",
        zc_test::Reply::json(
            200, json({{"version", version}, {"url", site.base_url() + path}, {"signature", sig}})
                     .dump()));
  }
  UpdaterOptions options() {
    return options_for(UpdateConfig{site.url("/updates/linux-x86_64/latest.json"),
                                    signer.public_key(), "0.1.0", app});
  }
  UpdaterOptions options_for(std::optional<UpdateConfig> config) {
    UpdaterOptions o;
    o.config = std::move(config);
    o.ca_file = site.ca_file().string();
    // An hour keeps the scheduled check out of the way, so that the events and requests a test
    // counts come from its own calls.
    o.first_check = std::chrono::hours(1);
    o.emit = [this](const std::string& event, const Payload& payload) {
      EXPECT_EQ(event, "app-update");
      {
        std::lock_guard lock(mu);
        events.push_back(payload);
      }
      changed.notify_all();
    };
    // An exclusive try-lock fails while a recording holds the gate shared, and the null result
    // tells the updater so. On success the pointer owns the lock, not the mutex: its deleter
    // unlocks when the last copy goes, so recordings stay shut out for as long as somebody keeps a
    // copy.
    o.reserve = [this]() -> std::shared_ptr<void> {
      if (!recording_gate.try_lock()) return nullptr;
      return std::shared_ptr<void>(static_cast<void*>(&recording_gate),
                                   [this](void*) { recording_gate.unlock(); });
    };
    // Notes the program instead of starting it, and so returns to the updater. The shared try-lock
    // is a probe: it fails while the reservation is held, and a probe that succeeds is released at
    // once so that it does not pass for a recording.
    o.restart = [this](const fs::path& program) {
      gate_held_at_restart = !recording_gate.try_lock_shared();
      if (!gate_held_at_restart) recording_gate.unlock_shared();
      restarted.push_back(program.string());
    };
    return o;
  }
  // Payload keeps its keys in insertion order, so the expected strings in the tests fix the order
  // of the keys as well as their values.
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
  // Counts everything since the last clear(), including events that arrived before the call; false
  // means 30 seconds went by without reaching `n`.
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  // Blocks the test thread until the operation has ended, so its events are already recorded when
  // this returns. A test that must act during a check has to call it from another thread.
  void check(const std::shared_ptr<AppUpdater>& u) { runtime.rt.block_on(check_app_update(u)); }
  void install(const std::shared_ptr<AppUpdater>& u) { runtime.rt.block_on(install_app_update(u)); }
};

// The status once the fixture's 0.2.0 package is downloaded and verified. `problem` stays null
// until an installation is turned back, and then names why: "recording", "check" or "install".
constexpr char kReady[] = R"({"phase":"ready","version":"0.2.0","problem":null})";

TEST_F(UpdaterTest, WithoutConfigurationNothingEverHappens) {
  auto o = options();
  // A missing config is what switches the updater off: check and install must then return without
  // an event or a request. No reason is set here, so the status holds the phase alone.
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
  // The idle state at the start can be read but is not emitted; the list holds just the three
  // changes that follow.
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
  const std::string current = R"({"phase":"current"})";
  auto failed = [](const std::string& error) {
    return Payload{{"phase", "failed"}, {"error", error}}.dump();
  };
  // The first three offers are not newer than the running 0.1.0: equal, lower, and a pre-release
  // of the same version, which ranks below it. The altered signature keeps its length, so it fails
  // by its content. Every script sets the manifest route anew, so no case inherits the reply of
  // the one before.
  const Case cases[] = {
      {[&] { offer("0.1.0", signature); }, current},
      {[&] { offer("0.0.9", signature); }, current},
      {[&] { offer("0.1.0-rc.1", signature); }, current},
      {[&] { offer("0.2.0", "AAAA" + signature.substr(4)); },
       failed("the update package's signature does not match")},
      {[&] { offer("0.2.0", signature, "/missing.tar.gz"); },
       failed("update package answered HTTP 404")},
      {[&] {
         // Valid JSON without the expected fields counts as an unreadable manifest, not as "no
         // update".
         site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(200, "{}"));
       },
       failed("update manifest is not readable")},
      {[&] {
         // The manifest itself comes over https and carries the right signature; the plain http
         // address of the package is enough to refuse it.
         site.on("GET", "/updates/linux-x86_64/latest.json",
                 zc_test::Reply::json(200, json({{"version", "0.2.0"},
                                                 {"url", "http://127.0.0.1/pkg.tar.gz"},
                                                 {"signature", signature}})
                                               .dump()));
       },
       failed("the update package address is not https")},
      {[&] {
         // The body is the same "{}" as in the unreadable case, yet the error names the status:
         // the HTTP status is judged before the body.
         site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(503, "{}"));
       },
       failed("update manifest answered HTTP 503")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].script();
    // A fresh updater for each case, so that the outcome does not depend on the state the previous
    // one ended in.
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
  // Of the eight cases five fail, and each failure is logged once; the three that end as current
  // log nothing of the kind.
  EXPECT_EQ(log.count("could not prepare app update"), 5u);
  // A missing VERSION is compared as an empty string, so it fails the expectation just as wrong
  // content would.
  EXPECT_EQ(fs::exists(app / "VERSION") ? zc_test::read_file(app / "VERSION") : "", "0.1.0");
}

TEST_F(UpdaterTest, OneCheckOrInstallationAtATime) {
  auto u = start(runtime.rt.executor(), options());
  auto gate = std::make_shared<zc_test::Gate>();
  auto slow = zc_test::Reply::text(200, package_bytes, "application/gzip");
  // The held reply keeps the first check in its downloading phase until the gate opens, which
  // gives the calls below something to collide with.
  slow.holds.push_back({0, gate});
  site.on("GET", "/pkg/harkwell-0.2.0.tar.gz", slow);
  // check() blocks until the download is through, so it needs its own thread while this one tries
  // the second check and the installation.
  auto running = std::async(std::launch::async, [&] { check(u); });
  ASSERT_TRUE(wait_events(2));  // downloading
  // Both calls must return while the first check is still held. Had they waited for it, the test
  // would hang here, because the gate is opened further down.
  check(u);
  install(u);
  EXPECT_EQ(app_update_status(*u).dump(), R"({"phase":"downloading","version":"0.2.0"})");
  gate->open();
  running.get();
  // Checking, downloading and ready, all from the first check; the two calls turned away reported
  // nothing.
  EXPECT_EQ(phases().size(), 3u);
  EXPECT_EQ(phases().back(), kReady);
}

TEST_F(UpdaterTest, InstallationWaitsForIdleAndConfirmsTheRelease) {
  auto u = start(runtime.rt.executor(), options());
  check(u);
  clear();
  // A recording runs: nothing is installed.
  recording_gate.lock_shared();
  // The reservation fails, so the status goes straight to the problem "recording" without passing
  // through "installing", and the package stays prepared for another try.
  install(u);
  recording_gate.unlock_shared();
  EXPECT_EQ(
      phases(),
      (std::vector<std::string>{R"({"phase":"ready","version":"0.2.0","problem":"recording"})"}));
  // The site cannot confirm.
  clear();
  // Installation asks for the manifest once more before it touches the folder. An error there
  // leaves the release unconfirmed: the status returns to ready with the problem "check", and the
  // package is kept.
  site.on("GET", "/updates/linux-x86_64/latest.json", zc_test::Reply::json(500, "{}"));
  install(u);
  EXPECT_EQ(phases(),
            (std::vector<std::string>{R"({"phase":"installing","version":"0.2.0"})",
                                      R"({"phase":"ready","version":"0.2.0","problem":"check"})"}));
  // A newer release is offered meanwhile: the package goes, the next check fetches the new one.
  clear();
  const fs::path newer = tmp / "tree-0.3.0";
  write(newer / "bin" / "harkwell-desktop", "#!/bin/sh\necho newer\n", true);
  // The marker has to say 0.3.0, because a package whose own version differs from the offered one
  // is refused at the download.
  write(newer / ".harkwell-install", "0.3.0\n");
  zc_test::UpdateSigner::pack(newer, tmp / "pkg-0.3.0.tar.gz");
  site.on("GET", "/pkg/harkwell-0.3.0.tar.gz",
          zc_test::Reply::text(200, zc_test::read_file(tmp / "pkg-0.3.0.tar.gz"),
                               "application/gzip"));
  offer("0.3.0", signer.sign(tmp / "pkg-0.3.0.tar.gz"), "/pkg/harkwell-0.3.0.tar.gz");
  install(u);
  EXPECT_EQ(phases().back(), R"({"phase":"idle"})");
  // The first call reported "installing" and "idle". With the package gone this one must add
  // nothing, so the count stays at 2.
  install(u);
  EXPECT_EQ(phases().size(), 2u) << "nothing prepared any more";
  check(u);
  EXPECT_EQ(phases().back(), R"({"phase":"ready","version":"0.3.0","problem":null})");
  // Withdrawn: current.
  clear();
  // 0.1.0 is the running version, so the prepared 0.3.0 is no longer on offer and there is nothing
  // newer to go back to.
  offer("0.1.0", signature);
  install(u);
  EXPECT_EQ(phases().back(), R"({"phase":"current"})");
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0");
}

TEST_F(UpdaterTest, PackageFailingItsCheckAtInstallationIsNotUnpacked) {
  auto u = start(runtime.rt.executor(), options());
  // Placing the package in the updater's state directly skips the check made at the download, so
  // what is tested is the second check, made at installation.
  auto tampered = std::make_shared<Prepared>();
  tampered->offer = {"0.2.0", site.url("/pkg/harkwell-0.2.0.tar.gz"), signature};
  tampered->package = package_bytes;
  // One flipped bit leaves the length as it was but breaks the match with the signature, which is
  // still the genuine one.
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
  // SetUp leaves `tree` and `pkg.tar.gz` next to `app`, hence 2. Unpacking and swapping use
  // folders beside the installation, so anything left from them would raise the count.
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) beside += e.path().filename() != "app";
  EXPECT_EQ(beside, 2u) << "only the tree and the package: nothing unpacked";
  // An exclusive lock can be had only if the failed installations dropped their reservation;
  // otherwise recording would stay blocked after an update that did not happen.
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
  // The updater keeps the reservation even though the restart hook has returned, so no recording
  // can begin in a process that is about to be replaced.
  EXPECT_FALSE(recording_gate.try_lock_shared()) << "held until the process ends";
  EXPECT_EQ(phases(), (std::vector<std::string>{R"({"phase":"installing","version":"0.2.0"})"}));
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.2.0");
  EXPECT_EQ(zc_test::read_file(app / "share" / "harkwell" / "ui.txt").size(), 100000u);
  EXPECT_TRUE((fs::status(app / "bin" / "harkwell-desktop").permissions() &
               fs::perms::owner_exec) != fs::perms::none);
  // The swap moves the old version to "app" inside a folder beside the installation named
  // ".app.old-" and a suffix that differs, so it is found by its prefix.
  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind(".app.old-", 0) == 0) old.push_back(e.path());
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(zc_test::read_file(old[0] / "app" / "VERSION"), "0.1.0");
  // The next start removes it.
  auto o = options();
  // The first scheduled check is an hour away, so the old version must be removed by start()
  // itself, before it returns.
  auto next = start(runtime.rt.executor(), o);
  EXPECT_FALSE(fs::exists(old[0]));
}

TEST_F(UpdaterTest, UnsafePackagesAreRefusedBeforeTheSwap) {
  const fs::path evil = tmp / "evil";
  write(evil / "x", "x");
  // The first archive renames its entry to "../x", which would climb out of the folder it is
  // unpacked in; the second keeps an absolute path, which tar stores only because of -P.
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
  // This is where "../x" would land from an unpacking folder directly under `tmp`.
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_TRUE(signature_valid(package_bytes, signature, signer.public_key()));
  EXPECT_FALSE(signature_valid(package_bytes + "x", signature, signer.public_key()));
  // A signature that does not fit is an ordinary "no", but a public key that cannot be used
  // throws, so callers have to handle both outcomes.
  EXPECT_FALSE(signature_valid(package_bytes, "bm90IGEgc2lnbmF0dXJl", signer.public_key()));
  EXPECT_THROW(signature_valid(package_bytes, signature, "bm90IGEga2V5"), zc_core::Error);
}

TEST_F(UpdaterTest, ChecksTenSecondsAfterStartThenAPeriodAfterEachCheck) {
  auto gate = std::make_shared<zc_test::Gate>();
  // The offered version equals the running one, so the check ends as current and the empty address
  // and signature are not used.
  auto held = zc_test::Reply::json(
      200, json({{"version", "0.1.0"}, {"url", ""}, {"signature", ""}}).dump());
  held.holds.push_back({0, gate});
  site.on("GET", "/updates/linux-x86_64/latest.json", held);
  auto o = options();
  o.first_check = std::chrono::milliseconds(150);
  o.period = std::chrono::milliseconds(400);
  std::vector<std::chrono::steady_clock::time_point> at;
  auto emit = o.emit;
  // Notes the time before passing the event on, so `at[i]` belongs to `events[i]` and is there
  // once wait_events sees that event. The lock is released first because the wrapped emit takes
  // the same non-recursive mutex and would deadlock.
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
  // The check is held for longer than the 400 ms period. If the period ran from the start of a
  // check, the next one would be due as soon as this ended, and the gap measured below would be
  // close to zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a long check
  gate->open();
  // Two checks with two events each, "checking" and "current"; the second is not held up because
  // the gate is open by then.
  ASSERT_TRUE(wait_events(4));
  // Scheduled checks may go on while the results are read, so both lists are read under the lock.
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
  // Reuses the tree from SetUp, whose VERSION and marker already say 0.2.0, and replaces only its
  // program.
  const fs::path tree = tmp / "tree";
  const fs::path marker = tmp / "marker.txt";
  // The new program notes its arguments and the descriptors it was started with (ls lists its
  // own: the inherited ones and 3, the folder it reads).
  write(tree / "bin" / "harkwell-desktop",
        "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$*\" > \"$ZC_UPDATE_MARKER\"\n"
        "ls /proc/self/fd | tr '\\n' ' ' > \"$ZC_UPDATE_MARKER.fds\"\n",
        true);
  zc_test::UpdateSigner::pack(tree, tmp / "pkg2.tar.gz");
  site.on("GET", "/pkg/harkwell-0.2.0.tar.gz",
          zc_test::Reply::text(200, zc_test::read_file(tmp / "pkg2.tar.gz"), "application/gzip"));
  // The repacked archive has different bytes and so needs its own signature; the one from SetUp
  // would be refused.
  offer("0.2.0", signer.sign(tmp / "pkg2.tar.gz"));
  const std::string manifest = site.url("/updates/linux-x86_64/latest.json");
  // The marker path travels in the environment, which has to survive the change from the helper to
  // the new program for the script to know where to write.
  const std::string command =
      "ZC_UPDATE_MARKER='" + marker.string() + "' '" + ZC_DESKTOP_UPDATE_HELPER + "' '" + manifest +
      "' '" + site.ca_file().string() + "' '" + signer.public_key() + "' '" + app.string() + "'";
  // The helper's own return codes are 3, 4, 64 and 65, so an exit with 0 means that the new
  // program took over the process and ran to its end.
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  // Left of the bar is the path the program was started by, right of it its arguments: the new
  // program must get the same four the helper was given.
  EXPECT_EQ(zc_test::read_file(marker), (app / "bin" / "harkwell-desktop").string() + "|" +
                                            manifest + " " + site.ca_file().string() + " " +
                                            signer.public_key() + " " + app.string() + "\n");
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.2.0");
  // The helper leaves /dev/null open without close-on-exec. Had the new program inherited it, the
  // list would hold one more number, as in "0 1 2 3 4 ". The final space is the last newline
  // turned by tr.
  EXPECT_EQ(zc_test::read_file(marker.string() + ".fds"), "0 1 2 3 ");
}

}  // namespace
}  // namespace harkwell_desktop::updater

namespace harkwell_desktop::updater {
namespace {

// Every file under `root` with its bytes, and every folder: what "nothing touched" compares.
std::map<std::string, std::string> update_tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    // Folders get a fixed text so that an empty one that appears or vanishes shows up too.
    // Permissions and times are not compared.
    out[rel] = e.is_regular_file() ? zc_test::read_file(e.path()) : std::string("<folder>");
  }
  return out;
}

// A program "<prefix>/bin/harkwell-desktop" with the installation marker `marker` (none: no file).
fs::path update_install_at(const fs::path& prefix, const std::optional<std::string>& marker,
                           const std::string& bin = "bin") {
  // Another `bin` puts the program outside the expected layout, which one case below needs.
  UpdaterTest::write(prefix / bin / "harkwell-desktop", "#!/bin/sh\n", true);
  if (marker) UpdaterTest::write(prefix / ".harkwell-install", *marker);
  return prefix / bin / "harkwell-desktop";
}

// Which installations updates may replace: only a marked folder that is Harkwell's alone.
TEST_F(UpdaterTest, OnlyAMarkedFolderOfHarkwellsOwnIsUpdatable) {
  const fs::path home = tmp / "home";
  testing::ScopedEnv env;
  // Which folders count as shared depends on the home folder, so HOME is pointed into the
  // temporary tree.
  env.set("HOME", home.string());
  const std::string shared = "which other software shares";
  struct Case {
    fs::path program;
    fs::path data;
    std::string problem;  // a part of the reason, empty when updatable
  };
  const fs::path own = tmp / "opt" / "harkwell";
  // The same valid marker is accepted or refused by where it lies: the home folder, ~/.local and
  // ~/.local/opt are shared, while a harkwell folder below such a place is its own. The system
  // paths are refused although the test creates nothing there. With the data folder inside the
  // installation, replacing the folder would take the recordings along.
  const Case cases[] = {
      {update_install_at(home / ".local", "0.1.0\n"), home / ".local/share/Harkwell", shared},
      {update_install_at(home, "0.1.0\n"), home / ".local/share/Harkwell", shared},
      {update_install_at(home / ".local" / "opt", "0.1.0\n"), home / "data", shared},
      {"/usr/bin/harkwell-desktop", home / "data", "Harkwell is installed in /usr, " + shared},
      {"/usr/local/bin/harkwell-desktop", home / "data", "installed in /usr/local, " + shared},
      {"/opt/bin/harkwell-desktop", home / "data", "installed in /opt, " + shared},
      {update_install_at(tmp / "opt" / "bare", std::nullopt), home / "data",
       "was not made to be updated (it has no .harkwell-install)"},
      {update_install_at(tmp / "opt" / "odd", "latest\n"), home / "data",
       "is not readable: its installation marker names no version"},
      {update_install_at(tmp / "opt" / "flat", "0.1.0\n", "libexec"), home / "data",
       "Harkwell does not run from an installation"},
      {update_install_at(tmp / "opt" / "holds-data", "0.1.0\n"), tmp / "opt/holds-data/data",
       "the data folder " + (tmp / "opt/holds-data/data").string() + " lies inside"},
      {update_install_at(home / ".local" / "opt" / "harkwell", "0.1.0\n"), home / "data", ""},
      {update_install_at(own, "0.1.0\n"), home / ".local/share/Harkwell", ""},
  };
  for (const auto& c : cases) {
    const auto setup = UpdateSetup::for_program("https://example.invalid/latest.json",
                                                signer.public_key(), "0.1.0", c.program, c.data);
    if (c.problem.empty()) {
      // The folder to replace is two levels above the program: opt/harkwell/bin/harkwell-desktop
      // gives opt/harkwell.
      ASSERT_TRUE(setup.config) << c.program << ": " << setup.disabled_reason;
      EXPECT_EQ(setup.config->install_dir,
                fs::weakly_canonical(c.program).parent_path().parent_path());
    } else {
      EXPECT_FALSE(setup.config) << c.program;
      EXPECT_NE(setup.disabled_reason.find(c.problem), std::string::npos)
          << c.program << ": " << setup.disabled_reason;
    }
  }
  // `own` was accepted in the table above, so the missing address alone is what turns updates off
  // here.
  const auto unbuilt = UpdateSetup::for_program("", "", "0.1.0", own / "bin/harkwell-desktop",
                                                home / "data");
  EXPECT_FALSE(unbuilt.config);
  EXPECT_EQ(unbuilt.disabled_reason, "this build has no update address");
}

// Installed with the natural prefix ~/.local, among other software's files and beside a folder
// named as the updater's leftovers are (with a marker naming ~/.local): updates are off, the page
// is told why, and nothing under the home folder changes.
TEST_F(UpdaterTest, ASharedPrefixIsNeitherUpdatedNorCleanedUp) {
  const fs::path home = tmp / "home";
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  const fs::path program = update_install_at(home / ".local", "0.1.0\n");
  write(home / ".local" / "bin" / "other-tool", "#!/bin/sh\n", true);
  write(home / ".local" / "share" / "other" / "state.db", "theirs");
  // The name is a dot, the installation folder's name ".local", then ".old-" and a suffix, hence
  // the two dots. Name and marker both fit this installation, so the folder survives only if a
  // disabled updater does no cleaning up at all.
  write(home / "..local.old-abc123" / ".harkwell-update-leftover", (home / ".local").string());
  write(home / "..local.old-abc123" / "app" / "keep.txt", "keep");
  write(home / "..local.update-def456" / "keep.txt", "keep");
  // Taken before the updater starts, so the comparison at the end covers start() as well as the
  // check and the installation.
  const auto before = update_tree_snapshot(home);

  const auto setup = UpdateSetup::for_program(site.url("/updates/linux-x86_64/latest.json"),
                                              signer.public_key(), "0.1.0", program,
                                              home / ".local/share/Harkwell");
  ASSERT_FALSE(setup.config);
  auto o = options();
  // Hands the refusal on as it came: the empty config disables the updater, and the reason becomes
  // part of the status the page reads.
  o.config = setup.config;
  o.disabled_reason = setup.disabled_reason;
  auto u = start(runtime.rt.executor(), o);
  check(u);
  install(u);
  EXPECT_EQ(app_update_status(*u),
            (Payload{{"phase", "disabled"},
                     {"reason", "Harkwell is installed in " + (home / ".local").string() +
                                    ", which other software shares; install it into a folder of "
                                    "its own (such as /opt/harkwell) to update it here"}}));
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(update_tree_snapshot(home), before);
}

// An own marked prefix among others: the update replaces it and only it; the data folder and the
// neighbours stay, and the next start removes the old version and nothing else, not even folders
// named like its leftovers that it did not make.
TEST_F(UpdaterTest, AnOwnPrefixIsReplacedAndOnlyItsOwnLeftoversGo) {
  const fs::path root = tmp / "root";
  const fs::path prefix = root / "opt" / "harkwell";
  const fs::path program = update_install_at(prefix, "0.1.0\n");
  write(prefix / "VERSION", "0.1.0");
  write(root / "opt" / "other" / "keep.txt", "their program");
  // Named like a leftover but without the marker file inside: the name alone must not be enough to
  // delete it.
  write(root / "opt" / ".harkwell.old-foreign" / "keep.txt", "not ours");
  // This one has the marker file, but it names a different installation folder, so it belongs to
  // someone else's update.
  write(root / "opt" / ".harkwell.update-elsewhere" / ".harkwell-update-leftover",
        (root / "opt" / "elsewhere").string());
  const fs::path data = root / "data" / "Harkwell";
  write(data / "zc.db", "recordings");
  write(data / "config.json", "{}");
  const auto data_before = update_tree_snapshot(data);
  const auto others_before = update_tree_snapshot(root / "opt" / "other");

  const auto setup = UpdateSetup::for_program(site.url("/updates/linux-x86_64/latest.json"),
                                              signer.public_key(), "0.1.0", program, data);
  ASSERT_TRUE(setup.config) << setup.disabled_reason;
  auto o = options();
  o.config = setup.config;
  auto u = start(runtime.rt.executor(), o);
  check(u);
  ASSERT_EQ(app_update_status(*u).dump(), kReady);
  install(u);
  ASSERT_EQ(restarted, (std::vector<std::string>{(prefix / "bin" / "harkwell-desktop").string()}));
  EXPECT_EQ(zc_test::read_file(prefix / "VERSION"), "0.2.0");
  EXPECT_EQ(zc_test::read_file(prefix / ".harkwell-install"), "0.2.0\n");
  EXPECT_EQ(update_tree_snapshot(data), data_before);
  EXPECT_EQ(update_tree_snapshot(root / "opt" / "other"), others_before);

  auto beside = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "opt")) names.insert(e.path().filename());
    return names;
  };
  std::string old;
  // The suffix is not known beforehand, so the old version is found by its prefix, leaving out the
  // foreign folder that shares it.
  for (const auto& name : beside())
    if (name.rfind(".harkwell.old-", 0) == 0 && name != ".harkwell.old-foreign") old = name;
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(zc_test::read_file(root / "opt" / old / "app" / "VERSION"), "0.1.0");
  EXPECT_EQ(beside().size(), 5u) << "harkwell, other, the two foreign folders and the old one";

  // Starting again with the same setup triggers the removal; of the five entries only the folder
  // made by the update may go.
  auto next = start(runtime.rt.executor(), options_for(setup.config));
  EXPECT_EQ(beside(), (std::set<std::string>{"harkwell", "other", ".harkwell.old-foreign",
                                             ".harkwell.update-elsewhere"}));
  EXPECT_EQ(zc_test::read_file(root / "opt" / ".harkwell.old-foreign" / "keep.txt"), "not ours");
}

// The version inside the package is signed with it; the manifest's is not. A package whose own
// version is not the offered one, or that names none, is refused at the download with its reason,
// and nothing is unpacked.
TEST_F(UpdaterTest, APackageWhoseOwnVersionIsNotTheOfferedOneIsRefused) {
  zc_test::LogCapture log;
  struct Case {
    std::optional<std::string> inside;  // the package's .harkwell-install; none: no such file
    std::string offered;
    std::string error;
  };
  // The second case shows that the versions must be equal: 0.2.0-rc.1 is newer than the running
  // 0.1.0 but is still not the 0.2.0 on offer.
  const Case cases[] = {
      {"0.0.5\n", "99.0.0", "the update package is version 0.0.5, not 99.0.0 as offered"},
      {"0.2.0-rc.1\n", "0.2.0", "the update package is version 0.2.0-rc.1, not 0.2.0 as offered"},
      {std::nullopt, "0.2.0", "the update package names no version (it has no .harkwell-install)"},
      {"soon\n", "0.2.0", "the update package's .harkwell-install names no version"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A tree of its own for each case, so that the one without a marker does not pick up the
    // marker of an earlier case.
    const fs::path tree = tmp / ("old-tree-" + std::to_string(i));
    write(tree / "bin" / "harkwell-desktop", "#!/bin/sh\necho older\n", true);
    write(tree / "VERSION", "older");
    if (cases[i].inside) write(tree / ".harkwell-install", *cases[i].inside);
    const fs::path pkg = tmp / ("old-" + std::to_string(i) + ".tar.gz");
    zc_test::UpdateSigner::pack(tree, pkg);
    site.on("GET", "/pkg/old.tar.gz",
            zc_test::Reply::text(200, zc_test::read_file(pkg), "application/gzip"));
    // The signature is genuine for these very bytes, so the version inside is the only ground for
    // refusal.
    offer(cases[i].offered, signer.sign(pkg), "/pkg/old.tar.gz");
    auto u = start(runtime.rt.executor(), options());
    clear();
    check(u);
    install(u);
    EXPECT_EQ(phases().back(), (Payload{{"phase", "failed"}, {"error", cases[i].error}}).dump())
        << i;
    EXPECT_TRUE(restarted.empty()) << i;
    EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0") << i;
  }
  EXPECT_EQ(log.count("could not prepare app update"), std::size(cases));
  // Folders for unpacking and for the old version sit beside `app` with names that begin with
  // ".app.", so none may be found here.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".app.", 0), std::string::npos) << e.path();

  // A package that reached the state some other way is checked again before it is unpacked.
  const fs::path pkg = tmp / "old-0.tar.gz";
  const std::string old_sig = signer.sign(pkg);
  // The manifest offers 0.2.0 with this same signature, so the confirmation at installation passes
  // and the refusal has to come from the 0.0.5 inside the package.
  offer("0.2.0", old_sig, "/pkg/old.tar.gz");
  auto u = start(runtime.rt.executor(), options());
  auto prepared = std::make_shared<Prepared>();
  prepared->offer = {"0.2.0", site.url("/pkg/old.tar.gz"), old_sig};
  prepared->package = zc_test::read_file(pkg);
  u->set_prepared(prepared);
  clear();
  install(u);
  EXPECT_EQ(phases().back(), R"({"phase":"ready","version":"0.2.0","problem":"install"})");
  // The loop above logged 0.0.5 against 99.0.0, so this text can come only from the installation
  // just tried.
  EXPECT_EQ(log.count("the update package is version 0.0.5, not 0.2.0 as offered"), 1u);
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(zc_test::read_file(app / "VERSION"), "0.1.0");
}

// The manifest and the package come over https only; plain http only from a loopback address and
// only where a test allows it. A refused address is never asked.
TEST_F(UpdaterTest, UpdateAddressesMustBeHttps) {
  zc_test::HttpServer plain{zc_test::HttpServer::Scheme::Http};
  plain.start();
  plain.on("GET", "/latest.json",
           zc_test::Reply::json(200, json({{"version", "0.2.0"},
                                           {"url", plain.url("/pkg.tar.gz")},
                                           {"signature", signature}})
                                         .dump()));
  plain.on("GET", "/pkg.tar.gz", zc_test::Reply::text(200, package_bytes, "application/gzip"));
  struct Case {
    std::string manifest;
    bool allow_loopback_http;
    std::string last;
    std::size_t requests;
  };
  const std::string refused =
      Payload{{"phase", "failed"}, {"error", "the update manifest address is not https"}}.dump();
  // The switch opens plain http for a loopback address alone: another host and another scheme stay
  // refused with it on. The accepted case makes 2 requests, one for the manifest and one for the
  // package.
  const Case cases[] = {
      {plain.url("/latest.json"), false, refused, 0},
      {"http://updates.example.invalid/latest.json", true, refused, 0},
      {"ftp://127.0.0.1/latest.json", true, refused, 0},
      {plain.url("/latest.json"), true, kReady, 2},
  };
  for (const auto& c : cases) {
    // The site's counter runs on across the cases, so each is judged by the difference; 0 shows
    // that a refused address was not contacted.
    const auto asked = plain.request_count();
    auto o = options();
    o.config->manifest_url = c.manifest;
    o.allow_loopback_http = c.allow_loopback_http;
    auto u = start(runtime.rt.executor(), o);
    clear();
    check(u);
    EXPECT_EQ(phases().back(), c.last) << c.manifest;
    EXPECT_EQ(plain.request_count() - asked, c.requests) << c.manifest;
  }
}

}  // namespace
}  // namespace harkwell_desktop::updater
