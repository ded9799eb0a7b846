#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "harkwell_desktop/bridge/driver_install.hpp"
#include "settings/settings_fixture.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool empty_dir(const fs::path& p) {
  return fs::is_empty(p);
}

// A private temporary folder for the staging, so that a staging folder left behind shows.
struct DriverFolders {
  zc_test::TempDir dir{"zc-driver"};
  testing::ScopedEnvVar tmpdir{"TMPDIR", nullptr};
  DriverFolders() : tmpdir("TMPDIR", (dir.path() / "tmp").c_str()) {
    fs::create_directories(dir.path() / "tmp");
  }
  fs::path tmp() const { return dir.path() / "tmp"; }
  DriverSetup setup() const {
    DriverSetup s;
    s.script = ZC_TEST_AUDIO_DEVICE_SCRIPT;
    s.install_root = dir.path() / "root";
    s.pulse_conf_dir = dir.path() / "pulse.d";
    s.pipewire_conf_dir = dir.path() / "pipewire.d";
    s.elevate = false;
    return s;
  }
};

class DriverOnServer : public ::testing::TestWithParam<zc_test::ServerKind> {
 protected:
  void SetUp() override { server_ = zc_test::make_sound_server(GetParam()); }
  bool pair_loaded() {
    const auto sinks = server_->pactl({"list", "short", "sinks"});
    const auto sources = server_->pactl({"list", "short", "sources"});
    return sinks.find("com.harkwell.feed") != std::string::npos &&
           sources.find("com.harkwell.mic\t") != std::string::npos;
  }
  std::unique_ptr<zc_test::SoundServer> server_;
  DriverFolders folders_;
};

std::string kind_name(const ::testing::TestParamInfo<zc_test::ServerKind>& info) {
  return zc_test::server_name(info.param);
}
INSTANTIATE_TEST_SUITE_P(Servers, DriverOnServer, ::testing::ValuesIn(zc_test::kServerKinds),
                         kind_name);

TEST_P(DriverOnServer, InstallLoadsThePairAndWritesSnippetsRemoveTakesThemAway) {
  const auto setup = folders_.setup();
  const fs::path bundle = ZC_TEST_DRIVER_BUNDLE;
  EXPECT_EQ(install_driver_now(bundle, setup), (json{{"installed", true}}));
  EXPECT_TRUE(pair_loaded());
  EXPECT_TRUE(fs::exists(setup.install_root / "HarkwellAudio.driver/Contents/Info.plist"));
  const auto pa = slurp(*setup.pulse_conf_dir / "harkwell.pa");
  const auto pw = slurp(*setup.pipewire_conf_dir / "harkwell.conf");
  EXPECT_NE(pa.find("load-module module-null-sink sink_name=com.harkwell.feed"), std::string::npos);
  EXPECT_NE(pa.find("load-module module-remap-source source_name=com.harkwell.mic"),
            std::string::npos);
  EXPECT_NE(pw.find("pulse.cmd"), std::string::npos);
  EXPECT_NE(pw.find("module-remap-source source_name=com.harkwell.mic"), std::string::npos);
  EXPECT_TRUE(empty_dir(folders_.tmp())) << "the staging folder stayed";

  // Installing again replaces the bundle and loads nothing twice.
  EXPECT_EQ(install_driver_now(bundle, setup), (json{{"installed", true}}));
  const auto modules = server_->pactl({"list", "short", "modules"});
  EXPECT_EQ(modules.find("sink_name=com.harkwell.feed"),
            modules.rfind("sink_name=com.harkwell.feed"));

  EXPECT_EQ(uninstall_driver_now(setup), (json{{"installed", false}}));
  EXPECT_FALSE(pair_loaded());
  EXPECT_FALSE(fs::exists(setup.install_root / "HarkwellAudio.driver"));
  EXPECT_FALSE(fs::exists(*setup.pulse_conf_dir / "harkwell.pa"));
  EXPECT_FALSE(fs::exists(*setup.pipewire_conf_dir / "harkwell.conf"));
  // A removal without an installation succeeds at once.
  EXPECT_EQ(uninstall_driver_now(setup), (json{{"installed", false}}));
}

// The elevation program's stand-in: records its arguments and its PULSE_* environment, then
// exits with the status the test chose, saying why on its standard error.
struct Elevation {
  DriverFolders folders;
  fs::path program = folders.dir.path() / "elevate";
  fs::path record = folders.dir.path() / "elevate.log";

  explicit Elevation(int status) {
    std::ofstream(program) << "#!/bin/bash\n"
                              "printf '%s\\n' \"$@\" >> '"
                           << record.string() << "'\necho '  refused by policy  ' >&2\nexit "
                           << status << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  DriverSetup setup() const {
    auto s = folders.setup();
    s.elevate = true;
    s.elevator = program.string();
    s.device_wait = std::chrono::milliseconds(0);
    return s;
  }
  std::string calls() const { return slurp(record); }
};

TEST(DriverElevation, StandInOutcomesAndWhatItIsGiven) {
  testing::ScopedEnvVar server("PULSE_SERVER", "unix:/run/user/1000/pulse/native");
  testing::ScopedEnvVar cookie("PULSE_COOKIE", "/home/someone/.config/pulse/cookie");
  const fs::path bundle = ZC_TEST_DRIVER_BUNDLE;
  struct Case {
    int status;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {0, "{\"installed\":false}"}, {126, "cancelled"}, {127, "refused by policy"}}) {
    SCOPED_TRACE(c.status);
    Elevation elevation(c.status);
    std::string outcome;
    try {
      outcome = install_driver_now(bundle, elevation.setup()).dump();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    const auto calls = elevation.calls();
    EXPECT_EQ(calls.rfind("env\nPULSE_SERVER=unix:/run/user/1000/pulse/native\n"
                          "PULSE_COOKIE=/home/someone/.config/pulse/cookie\n/bin/bash\n" +
                              std::string(ZC_TEST_AUDIO_DEVICE_SCRIPT) + "\ninstall\n",
                          0),
              0u)
        << calls;
    EXPECT_NE(calls.find("--bundle\n" + (elevation.folders.tmp()).string() + "/harkwell-driver-"),
              std::string::npos);
    EXPECT_TRUE(empty_dir(elevation.folders.tmp())) << "the staging folder stayed";
  }
  // Removal goes through the same door.
  Elevation refused(126);
  EXPECT_EQ(zc_engine::testing::error_of([&] { uninstall_driver_now(refused.setup()); }),
            "cancelled");
  EXPECT_NE(refused.calls().find("\nremove\n"), std::string::npos);
}

TEST(DriverElevation, NoBundleRunsNothing) {
  Elevation elevation(0);
  EXPECT_EQ(
      zc_engine::testing::error_of([&] { install_driver_now(std::nullopt, elevation.setup()); }),
      "The Harkwell Mic driver is missing from this build");
  EXPECT_FALSE(fs::exists(elevation.record));
  EXPECT_TRUE(empty_dir(elevation.folders.tmp()));
  // A bundle that cannot be copied: its own message, and the staging folder is gone.
  EXPECT_EQ(zc_engine::testing::error_of([&] {
              install_driver_now(elevation.folders.dir.path() / "missing.driver",
                                 elevation.setup());
            }),
            "Could not copy " + (elevation.folders.dir.path() / "missing.driver").string());
  EXPECT_FALSE(fs::exists(elevation.record));
  EXPECT_TRUE(empty_dir(elevation.folders.tmp()));
}

}  // namespace
}  // namespace harkwell_desktop::bridge
