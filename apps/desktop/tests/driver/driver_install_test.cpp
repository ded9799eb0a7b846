/*
 * Checks installing and removing the virtual audio driver at three depths. The real script first
 * runs unelevated against private sound servers; then small shell programs take pkexec's place, to
 * record how the script is called or to run it over overlaid system folders; and admin_command is
 * fed file facts from a map, so that its decision needs no real files. Environment variables are
 * set by scoped objects, which have to exist before the install call that reads them. The staging
 * folder goes under a private TMPDIR, where many tests look for leftovers.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "harkwell_desktop/bridge/driver_install.hpp"
#include "settings/settings_fixture.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a log that was never written looks
// like one without content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing folder makes is_empty throw, so a test fails if the temporary folder itself was
// removed.
bool empty_dir(const fs::path& p) {
  return fs::is_empty(p);
}

// A private temporary folder for the staging, so that a staging folder left behind shows.
struct DriverFolders {
  zc_test::TempDir dir{"zc-driver"};
  // Declared after dir because its value is built from dir's path. The constructor's initialiser
  // takes the place of the one given here.
  testing::ScopedEnvVar tmpdir{"TMPDIR", nullptr};
  DriverFolders() : tmpdir("TMPDIR", (dir.path() / "tmp").c_str()) {
    fs::create_directories(dir.path() / "tmp");
  }
  fs::path tmp() const { return dir.path() / "tmp"; }
  // Builds a new value on each call, so a test can change its copy freely. With elevate off, the
  // script runs directly and is told to use these folders instead of the system's.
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
  // The short listings separate their columns by tabs, so the tab after the microphone's name
  // makes it match as a whole: a source called com.harkwell.mic2 would not count.
  bool pair_loaded() {
    const auto sinks = server_->pactl({"list", "short", "sinks"});
    const auto sources = server_->pactl({"list", "short", "sources"});
    return sinks.find("com.harkwell.feed") != std::string::npos &&
           sources.find("com.harkwell.mic\t") != std::string::npos;
  }
  std::unique_ptr<zc_test::SoundServer> server_;
  DriverFolders folders_;
};

// The result becomes part of the test's name, so it has to be unique for each server kind and keep
// to the characters gtest accepts.
std::string kind_name(const ::testing::TestParamInfo<zc_test::ServerKind>& info) {
  return zc_test::server_name(info.param);
}
INSTANTIATE_TEST_SUITE_P(Servers, DriverOnServer, ::testing::ValuesIn(zc_test::kServerKinds),
                         kind_name);

// The steps build on each other: the second installation needs the first still in place, and the
// second removal needs the first to have cleared everything.
TEST_P(DriverOnServer, InstallLoadsThePairAndWritesSnippetsRemoveTakesThemAway) {
  const auto setup = folders_.setup();
  const fs::path bundle = ZC_TEST_DRIVER_BUNDLE;
  EXPECT_EQ(install_driver_now(bundle, setup), (json{{"installed", true}}));
  EXPECT_TRUE(pair_loaded());
  EXPECT_TRUE(fs::exists(setup.install_root / "HarkwellAudio.driver/Contents/Info.plist"));
  // The folders are optional values in DriverSetup; they can be dereferenced here because
  // DriverFolders::setup() fills both.
  const auto pa = slurp(*setup.pulse_conf_dir / "harkwell.pa");
  const auto pw = slurp(*setup.pipewire_conf_dir / "harkwell.conf");
  EXPECT_NE(pa.find("load-module module-null-sink sink_name=com.harkwell.feed"), std::string::npos);
  EXPECT_NE(pa.find("load-module module-remap-source source_name=com.harkwell.mic"),
            std::string::npos);
  // The same modules are written in two forms: plain load-module lines for PulseAudio, and
  // commands under pulse.cmd for PipeWire.
  EXPECT_NE(pw.find("pulse.cmd"), std::string::npos);
  EXPECT_NE(pw.find("module-remap-source source_name=com.harkwell.mic"), std::string::npos);
  EXPECT_TRUE(empty_dir(folders_.tmp())) << "the staging folder stayed";

  // Installing again replaces the bundle and loads nothing twice.
  EXPECT_EQ(install_driver_now(bundle, setup), (json{{"installed", true}}));
  // The first and the last place of the name agree unless it is listed more than once, so a second
  // feed sink would set them apart.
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

// The elevation program's stand-in: records its arguments and its environment, then exits with
// the status the test chose, saying why on its standard error.
struct Elevation {
  // Comes first because the paths below are built from its folder.
  DriverFolders folders;
  fs::path program = folders.dir.path() / "elevate";
  fs::path record = folders.dir.path() / "elevate.log";
  fs::path env_record = folders.dir.path() / "elevate.env";

  explicit Elevation(int status) {
    // Each argument goes on a line of its own, so the tests can match whole arguments between
    // newlines. The arguments are appended, and a second call would add to the log, while the
    // environment is written afresh. The spaces around the refusal show whether the message is
    // trimmed before the user sees it.
    std::ofstream(program) << "#!/bin/bash\n"
                              "printf '%s\\n' \"$@\" >> '"
                           << record.string() << "'\nenv > '" << env_record.string()
                           << "'\necho '  refused by policy  ' >&2\nexit " << status << "\n";
    // The temporary stream is closed at the end of the statement above, so the program is complete
    // by now; Linux refuses to execute a file that is still open for writing.
    fs::permissions(program, fs::perms::owner_all);
  }
  // Elevating the system installation's script (a root-owned copy in a root-owned folder of the
  // sticky temporary folder), the user being root as on this machine.
  DriverSetup setup() const {
    // Keeps the test's own folders in the setup although the script is to be elevated, so that a
    // test can see that they are not passed on.
    auto s = folders.setup();
    s.elevate = true;
    s.elevator = program.string();
    // The recording program loads no device, so waiting for one would only slow the tests.
    s.device_wait = std::chrono::milliseconds(0);
    s.script = installed_script();
    return s;
  }
  fs::path installed_script() const {
    const auto dir = folders.dir.path() / "share" / "harkwell";
    const auto script = dir / "audio-device";
    // Copied once for each Elevation: the function is called several times in a test, and
    // copy_file throws when the target exists.
    if (!fs::exists(script)) {
      fs::create_directories(dir);
      fs::copy_file(ZC_TEST_AUDIO_DEVICE_SCRIPT, script);
      // Sets the mode outright, so that it does not depend on the mode of the source file. Write
      // permission for the group or others would get the script refused.
      fs::permissions(script, fs::perms(0755));
    }
    return script;
  }
  // Empty as long as the elevation program has not been started.
  std::string calls() const { return slurp(record); }
};

// The user's own sound-server socket and cookie, as the elevated run hands them over.
struct UserSoundServer {
  zc_test::TempDir dir{"zc-driver-user"};
  fs::path socket = dir.path() / "pulse" / "native";
  fs::path cookie = dir.path() / "cookie";
  // The two variables are built from the paths above, so those members have to stay before them.
  testing::ScopedEnvVar server{"PULSE_SERVER", ("unix:" + socket.string()).c_str()};
  testing::ScopedEnvVar cookie_var{"PULSE_COOKIE", cookie.c_str()};
  int fd = -1;
  UserSoundServer() {
    fs::create_directories(socket.parent_path());
    // Binding alone creates the socket file, and its type and owner are what the tests need:
    // nothing listens on it, as the recording program never connects.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed address supplies the
    // terminator.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::ofstream(cookie) << "cookie";
  }
  ~UserSoundServer() { ::close(fd); }
};

// Runs an installation for each exit status of the elevation program. Status 0 passes without a
// device having appeared, hence "installed" is false; 126, pkexec's status for a dismissed prompt,
// becomes "cancelled"; for 127 the user gets the program's error output, trimmed.
TEST(DriverElevation, StandInOutcomesAndWhatItIsGiven) {
  UserSoundServer user;
  // Set only to be missing later: the elevated run's environment must hold no HARKWELL_ variable.
  testing::ScopedEnvVar decoy("HARKWELL_DRIVER_ROOT", "/tmp/zc-driver-decoy");
  const fs::path bundle = ZC_TEST_DRIVER_BUNDLE;
  struct Case {
    int status;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {0, "{\"installed\":false}"}, {126, "cancelled"}, {127, "refused by policy"}}) {
    SCOPED_TRACE(c.status);
    Elevation elevation(c.status);
    // Holds either the result as compact JSON or the error's message, so one comparison serves
    // both kinds of row.
    std::string outcome;
    try {
      outcome = install_driver_now(bundle, elevation.setup()).dump();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    const auto calls = elevation.calls();
    // The script itself, never a shell or `env` before it, and no folder of the caller's.
    EXPECT_EQ(calls.rfind(elevation.installed_script().string() + "\ninstall\n--bundle\n" +
                              elevation.folders.tmp().string() + "/harkwell-driver-",
                          0),
              0u)
        << calls;
    // The socket and the cookie travel as arguments, since no PULSE_ variable may reach the
    // elevated run.
    EXPECT_NE(calls.find("\n--pulse-socket\n" + user.socket.string() + "\n--pulse-cookie\n" +
                         user.cookie.string() + "\n"),
              std::string::npos)
        << calls;
    // The setup does name an install root and two configuration folders, so these checks show that
    // they are held back from the elevated script.
    EXPECT_EQ(calls.find("--root"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("-conf"), std::string::npos) << calls;
    const auto env = slurp(elevation.env_record);
    EXPECT_EQ(env.find("HARKWELL_"), std::string::npos) << env;
    EXPECT_EQ(env.find("PULSE_"), std::string::npos) << env;
    EXPECT_TRUE(empty_dir(elevation.folders.tmp())) << "the staging folder stayed";
  }
  // Removal goes through the same door.
  Elevation refused(126);
  EXPECT_EQ(zc_engine::testing::error_of([&] { uninstall_driver_now(refused.setup()); }),
            "cancelled");
  // A removal has no staging folder with a varying name, so the whole log can be compared.
  EXPECT_EQ(refused.calls(), refused.installed_script().string() + "\nremove\n--pulse-socket\n" +
                                 user.socket.string() + "\n--pulse-cookie\n" +
                                 user.cookie.string() + "\n");
}

// A script that another user, a group or others can change, directly or through a folder above
// it, is never elevated: the user is told, and the elevation program is not started.
TEST(DriverElevation, AScriptOthersCanChangeIsRefusedWithoutAPrompt) {
  UserSoundServer user;
  struct Case {
    const char* name;
    std::function<void(const fs::path& script)> spoil;
  };
  // Each row spoils one property of an installation that would otherwise be accepted. The chown
  // rows need the test to run as root; a group of -1 leaves the group unchanged. Mode 0757 gives
  // write permission to others but not to the group, so that bit is tested by itself.
  const std::vector<Case> cases = {
      {"owned by another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, -1), 0); }},
      {"group-writable", [](const fs::path& p) { fs::permissions(p, fs::perms(0775)); }},
      {"folder writable by others",
       [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms(0757)); }},
      {"folder of another user",
       [](const fs::path& p) { ASSERT_EQ(::chown(p.parent_path().c_str(), 65534, -1), 0); }},
      {"a link to a root-owned script",
       [](const fs::path& p) {
         // The real script keeps its owner and mode under the new name, so the link is the only
         // thing left to refuse.
         fs::rename(p, p.parent_path() / "real");
         fs::create_symlink(p.parent_path() / "real", p);
       }},
      {"not executable", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installation for each row, because the previous one has been spoiled. The program
    // would exit with 0, so a refusal cannot come from it.
    Elevation elevation(0);
    const auto setup = elevation.setup();
    c.spoil(setup.script);
    EXPECT_EQ(zc_engine::testing::error_of(
                  [&] { install_driver_now(fs::path(ZC_TEST_DRIVER_BUNDLE), setup); }),
              "The driver can only be installed from a system installation");
    EXPECT_EQ(zc_engine::testing::error_of([&] { uninstall_driver_now(setup); }),
              "The driver can only be installed from a system installation");
    // The program creates this file as its first act, so its absence shows that it never ran.
    EXPECT_FALSE(fs::exists(elevation.record)) << "the elevation program was started";
    EXPECT_TRUE(empty_dir(elevation.folders.tmp()));
  }
}

// The decision from facts alone: what runs, with which environment, or what the user is told.
TEST(DriverElevation, CommandFromOwnersModesAndEnvironment) {
  constexpr uid_t kUser = 1000;
  // Facts are the owner's uid and the mode with its file type bits; a path that is not listed does
  // not exist. The sticky bit lets /tmp be writable by all and still acceptable, as other users
  // cannot replace root's entries there, while /tmp/u belongs to the user, who could swap the
  // script inside it.
  const std::map<std::string, FileFacts> system = {
      {"/", {0, S_IFDIR | 0755}},
      {"/usr", {0, S_IFDIR | 0755}},
      {"/usr/share", {0, S_IFDIR | 0755}},
      {"/usr/share/harkwell", {0, S_IFDIR | 0755}},
      {"/usr/share/harkwell/audio-device", {0, S_IFREG | 0755}},
      {"/usr/bin/pkexec", {0, S_IFREG | 04755}},
      {"/run/user/1000/pulse/native", {kUser, S_IFSOCK | 0777}},
      {"/home/u/.config/pulse/cookie", {kUser, S_IFREG | 0600}},
      {"/tmp", {0, S_IFDIR | 01777}},
      {"/tmp/s", {0, S_IFDIR | 0755}},
      {"/tmp/s/audio-device", {0, S_IFREG | 0755}},
      {"/tmp/u", {kUser, S_IFDIR | 0755}},
      {"/tmp/u/audio-device", {0, S_IFREG | 0755}},
      {"/home", {0, S_IFDIR | 0755}},
      {"/home/u", {kUser, S_IFDIR | 0755}},
      {"/home/u/.local/share/harkwell/audio-device", {kUser, S_IFREG | 0755}},
      {"/srv/pulse", {kUser, S_IFSOCK | 0777}},
      {"/srv/theirs", {0, S_IFSOCK | 0777}},
      {"/srv/cookie-link", {kUser, S_IFLNK | 0777}},
  };
  // Mixes variables that may pass with ones that must not: the decoy folders, the preloaded
  // library and the user's own PATH.
  const std::vector<std::string> base = {
      "HOME=/home/u", "XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:1", "LANG=de_DE.UTF-8",
      "HARKWELL_DRIVER_ROOT=/tmp/decoy", "HARKWELL_PULSE_CONF=/tmp/decoy",
      "LD_PRELOAD=/tmp/evil.so", "PATH=/home/u/bin:/usr/bin"};
  const std::string kScript = "/usr/share/harkwell/audio-device";
  // Follows from XDG_RUNTIME_DIR in the base environment with /pulse/native added; the cookie
  // below follows from HOME with /.config/pulse/cookie added.
  const std::string kSocket = "/run/user/1000/pulse/native";
  const std::string kCookie = "/home/u/.config/pulse/cookie";
  // PATH is a fixed value, not the caller's. DISPLAY and LANG are the only variables of the base
  // environment that come through.
  const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=:1",
                                         "LANG=de_DE.UTF-8"};
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> extra_env;
    std::vector<std::string> argv;  // empty: refused with `refusal`
    std::string refusal;
    // Laid over the common facts for this row alone; an entry with mode 0 removes the file.
    std::map<std::string, FileFacts> changes = {};
  };
  // A cookie that does not exist, such as /srv/none, only drops the --pulse-cookie argument,
  // whereas one that exists as a link is refused. The rows with changes alter one fact each, so
  // the refusal can be traced to it.
  const std::vector<Case> cases = {
      {"system installation", kScript, {},
       {"/usr/bin/pkexec", kScript, "remove", "--pulse-socket", kSocket, "--pulse-cookie", kCookie},
       ""},
      {"a root-owned folder in the sticky temporary folder", "/tmp/s/audio-device", {},
       {"/usr/bin/pkexec", "/tmp/s/audio-device", "remove", "--pulse-socket", kSocket,
        "--pulse-cookie", kCookie},
       ""},
      {"the sound server that PULSE_SERVER names, no cookie", kScript,
       {"PULSE_SERVER=unix:/srv/pulse", "PULSE_COOKIE=/srv/none"},
       {"/usr/bin/pkexec", kScript, "remove", "--pulse-socket", "/srv/pulse"},
       ""},
      {"a root-owned script in a folder of the user's", "/tmp/u/audio-device", {}, {},
       "The driver can only be installed from a system installation"},
      {"a user-owned installation", "/home/u/.local/share/harkwell/audio-device", {}, {},
       "The driver can only be installed from a system installation"},
      {"a relative path", "audio-device", {}, {},
       "The driver can only be installed from a system installation",
       {{"audio-device", {0, S_IFREG | 0755}}}},
      {"a path through ..", "/usr/share/harkwell/../harkwell/audio-device", {}, {},
       "The driver can only be installed from a system installation"},
      {"a writable share folder", kScript, {}, {},
       "The driver can only be installed from a system installation",
       {{"/usr/share", {0, S_IFDIR | 0775}}}},
      {"no script among the resources, as in a development tree", "", {}, {},
       "The driver can only be installed from a system installation"},
      {"no pkexec", kScript, {}, {}, "Installing the driver needs pkexec, which is not installed",
       {{"/usr/bin/pkexec", {0, 0}}}},
      {"a sound server on the network", kScript, {"PULSE_SERVER=tcp:192.0.2.1:4713"}, {},
       "The driver can only be added to your own sound server on this computer, not to "
       "\"tcp:192.0.2.1:4713\""},
      {"another user's socket", kScript, {"PULSE_SERVER=/srv/theirs"}, {},
       "The driver can only be added to your own sound server: /srv/theirs is not a "
       "sound-server socket of yours"},
      {"a cookie that is a link", kScript, {"PULSE_COOKIE=/srv/cookie-link"}, {},
       "The driver can only be added to your own sound server: /srv/cookie-link is not a "
       "sound-server cookie of yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = system;
    for (const auto& [path, facts] : c.changes) {
      // No existing file here has mode 0, because the type bits are part of the mode.
      if (facts.mode == 0)
        files.erase(path);
      else
        files[path] = facts;
    }
    const FileLookup lookup = [&](const fs::path& p) -> std::optional<FileFacts> {
      const auto it = files.find(p.string());
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    DriverSetup setup;
    setup.script = c.script;
    // Must not show up in the expected arguments of an elevated command.
    setup.install_root = "/tmp/decoy";
    auto env = base;
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    // Both ways out are checked: a command returned for a refused row differs from its empty argv,
    // and an error in an accepted row fails on argv not being empty.
    try {
      const auto command = admin_command(setup, {"remove"}, env, kUser, lookup);
      EXPECT_EQ(command.argv, c.argv);
      EXPECT_EQ(command.env, kEnv);
    } catch (const zc_core::Error& e) {
      EXPECT_TRUE(c.argv.empty()) << e.what();
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
  // As root nothing is elevated: the development tree's script runs in our environment with the
  // folders we were given.
  DriverSetup direct;
  // The PipeWire folder stays unset, so the expected arguments have no option for it.
  direct.elevate = false;
  direct.script = "/work/tree/scripts/audio-device";
  direct.install_root = "/tmp/root";
  direct.pulse_conf_dir = "/tmp/pulse.d";
  // Reports each path as owned by a user and writable by all, which elevation would refuse: a
  // direct run must not be held to those rules.
  const FileLookup lookup_any = [](const fs::path&) -> std::optional<FileFacts> {
    return FileFacts{1000, S_IFREG | 0666};
  };
  const FileLookup lookup_none = [](const fs::path&) -> std::optional<FileFacts> {
    return std::nullopt;
  };
  const auto command =
      admin_command(direct, {"install", "--bundle", "/tmp/b"}, base, 0, lookup_any);
  // The script is handed to bash, so it does not need to be executable, and the reported mode 0666
  // is enough.
  EXPECT_EQ(command.argv, (std::vector<std::string>{"/bin/bash", "/work/tree/scripts/audio-device",
                                                    "install", "--bundle", "/tmp/b", "--root",
                                                    "/tmp/root", "--pulse-conf", "/tmp/pulse.d"}));
  EXPECT_EQ(command.env, base);
  // Without elevation, a missing script gets a message of its own instead of the one about system
  // installations.
  direct.script.clear();
  EXPECT_EQ(zc_engine::testing::error_of([&] { admin_command(direct, {"remove"}, base, 0, lookup_none); }),
            "The driver script is missing from this build");
}

// pkexec's stand-in that really elevates: the command runs in pkexec's cleared environment with
// PKEXEC_UID, inside a private mount namespace whose /etc and /usr/local are overlays written
// into the test's folder, so that the system installation's folders are the test's.
struct SystemFoldersElevation {
  fs::path program;
  fs::path layers;
  explicit SystemFoldersElevation(const fs::path& dir)
      : program(dir / "pkexec"), layers(dir / "layers") {
    // An overlay needs both folders to exist beforehand: "up" receives what is written, and "work"
    // is the kernel's scratch space, which has to be on the same filesystem.
    for (const char* d : {"etc/up", "etc/work", "local/up", "local/work"})
      fs::create_directories(layers / d);
    // The first argument after the bash -c text becomes $0, here the layers folder, so "$@" inside
    // is exactly the command to elevate. Private propagation keeps the mounts from reaching the
    // rest of the machine, and they vanish with the namespace when the command ends.
    std::ofstream(program)
        << "#!/bin/bash\n"
           "exec unshare -m --propagation private /bin/bash -c '\n"
           "  mount -t overlay overlay -o lowerdir=/etc,upperdir=$0/etc/up,workdir=$0/etc/work /etc\n"
           "  mount -t overlay overlay -o lowerdir=/usr/local,upperdir=$0/local/up,"
           "workdir=$0/local/work /usr/local\n"
           "  exec env -i PKEXEC_UID=" << ::getuid() << " PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"'"
           " '" << layers.string() << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  // What the elevated run put into the system's /usr/local/lib/harkwell and /etc/pulse.
  fs::path installed_bundle() const {
    // A file written to /usr/local/lib inside the namespace lands under local/up/lib outside it,
    // where the test can read it.
    return layers / "local/up/lib/harkwell/HarkwellAudio.driver/Contents/Info.plist";
  }
  fs::path pulse_snippet() const { return layers / "etc/up/pulse/default.pa.d/harkwell.pa"; }
};

TEST(DriverElevation, TheSystemInstallationsScriptInstallsOnThePrivateServer) {
  // Mounting overlays takes root and a kernel or container that allows new mount namespaces; the
  // harmless trial run finds out before anything is set up.
  if (::geteuid() != 0 || zc_test::run_program({"unshare", "-m", "true"}) != 0)
    GTEST_SKIP() << "no mount namespace to lay the system's folders over";
  auto server = zc_test::make_sound_server(zc_test::ServerKind::pulseaudio);
  Elevation installed(0);  // its folders, and its root-owned copy of the script
  SystemFoldersElevation elevation(installed.folders.dir.path());
  const fs::path decoy = installed.folders.dir.path() / "decoy";
  testing::ScopedEnvVar root("HARKWELL_DRIVER_ROOT", decoy.c_str());
  testing::ScopedEnvVar pulse_conf("HARKWELL_PULSE_CONF", decoy.c_str());
  // Starts from the recording setup and exchanges the program for the one that really runs the
  // script. The decoy stands in both the setup and the environment, so a folder taken from either
  // would show.
  auto setup = installed.setup();
  setup.elevator = elevation.program.string();
  setup.install_root = decoy;
  // Goes back to the default wait, because this time devices do get loaded and need time to
  // appear.
  setup.device_wait = DriverSetup{}.device_wait;
  EXPECT_EQ(install_driver_now(fs::path(ZC_TEST_DRIVER_BUNDLE), setup),
            (json{{"installed", true}}));
  const auto sources = server->pactl({"list", "short", "sources"});
  EXPECT_NE(sources.find("com.harkwell.mic\t"), std::string::npos) << sources;
  EXPECT_TRUE(fs::exists(elevation.installed_bundle()));
  EXPECT_NE(slurp(elevation.pulse_snippet()).find("source_name=com.harkwell.mic"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(decoy)) << "the elevated run took a folder from the environment";
  EXPECT_TRUE(empty_dir(installed.folders.tmp())) << "the staging folder stayed";

  EXPECT_EQ(uninstall_driver_now(setup), (json{{"installed", false}}));
  EXPECT_EQ(server->pactl({"list", "short", "sources"}).find("com.harkwell.mic"),
            std::string::npos);
  // Two steps up from Contents/Info.plist is the HarkwellAudio.driver folder, so the bundle has to
  // be gone as a whole.
  EXPECT_FALSE(fs::exists(elevation.installed_bundle().parent_path().parent_path()));
  EXPECT_FALSE(fs::exists(decoy));
}

// Both failures have to come before elevation, so that the user is not asked to authorise an
// installation that cannot succeed; the missing record shows it.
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
