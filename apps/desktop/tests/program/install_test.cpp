// The installation as `cmake --install` lays it out: the build folder installed into a staging
// folder (DESTDIR), and the installed desktop started from there under a private desktop with a
// fresh data folder, finding everything it needs inside its own prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "zc_test/desktop_session.hpp"
#include "zc_test/process.hpp"
#include "zc_test/pulse_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPrefix[] = "/opt/harkwell";

std::string installed_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The build folder installed under `destdir` with the prefix kPrefix; cmake's output, or the
// failure with it.
::testing::AssertionResult install_build(const fs::path& destdir, const fs::path& log) {
  std::vector<std::string> env = zc_test::process::environment_in(
      destdir.parent_path(), {"DESTDIR"}, {"DESTDIR=" + destdir.string()});
  const std::vector<std::string> argv = {"cmake", "--install", ZC_BUILD_DIR, "--prefix", kPrefix};
  auto e = zc_test::process::pointers(env);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = zc_test::process::spawn(argv, e.data(), out, out);
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cmake --install failed:\n" << installed_text(log);
}

// The installed desktop, running; killed and reaped at the end of the test.
class InstalledDesktop {
 public:
  InstalledDesktop(const fs::path& exe, std::vector<std::string> env, const fs::path& log) {
    env_ = std::move(env);
    auto e = zc_test::process::pointers(env_);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = zc_test::process::spawn({exe.string()}, e.data(), -1, out);
    ::close(out);
    status_ = std::async(std::launch::async, [pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
              }).share();
  }
  ~InstalledDesktop() {
    if (!ended(0ms)) ::kill(pid_, SIGKILL);
    status_.wait();
  }
  pid_t pid() const { return pid_; }
  bool ended(std::chrono::milliseconds cap) {
    return status_.wait_for(cap) == std::future_status::ready;
  }
  // Its exit status, or minus the signal that ended it.
  int exit_status() { return status_.get(); }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> env_;
  std::shared_future<int> status_;
};

// Waits up to `cap` for `done`, giving up early once the program has ended.
bool wait_for(InstalledDesktop& program, std::chrono::seconds cap,
              const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (program.ended(0ms)) return done();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class InstalledProgramTest : public ::testing::Test {
 protected:
  zc_test::PulseServer sound_;
  zc_test::DesktopSession session_;
  zc_test::TempDir dir_{"zc-install"};
  fs::path stage_ = dir_.path() / "stage";
  fs::path root_ = stage_ / fs::path(kPrefix).relative_path();
  fs::path data_ = dir_.path() / "data";
};

TEST_F(InstalledProgramTest, InstallsTheProgramsAndResourcesAndTheInstalledDesktopStarts) {
  ASSERT_TRUE(install_build(stage_, dir_.path() / "install.log"));

  // The three programs, the resources the desktop reads, the entry and the icons.
  for (const char* program : {"harkwell-desktop", "harkwell-mcp", "harkwell-host"}) {
    const auto p = root_ / "bin" / program;
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
  }
  const fs::path share = root_ / "share" / "harkwell";
  EXPECT_EQ(::access((share / "audio-device").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_regular_file(share / "HarkwellAudio.driver/Contents/Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(share / "HarkwellAudio.driver/Contents/Linux/HarkwellAudio"));
  EXPECT_TRUE(fs::is_directory(share / "models" / "voice"));
  for (const char* size : {"48x48", "128x128", "256x256"}) {
    const auto icon = root_ / "share/icons/hicolor" / size / "apps/com.harkwell.desktop.png";
    EXPECT_EQ(installed_text(icon).substr(1, 3), "PNG") << icon;
  }
  const auto entry = installed_text(root_ / "share/applications/com.harkwell.desktop.desktop");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  for (const std::string& line :
       std::vector<std::string>{"Type=Application\n", "Name=Harkwell\n",
                                std::string("Exec=\"") + kPrefix + "/bin/harkwell-desktop\"\n",
                                "Icon=com.harkwell.desktop\n", "Terminal=false\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line << entry;
  // Only an install made updatable is the updater's to replace.
  EXPECT_EQ(fs::exists(root_ / ".harkwell-install"), ZC_INSTALL_UPDATABLE != 0);

  // The installed desktop in a fresh data folder, with a browser whose host folder waits.
  const fs::path chromium = session_.home() / ".config" / "chromium";
  fs::create_directories(chromium);
  std::vector<std::string> env;
  for (const auto& e : session_.child_env())
    if (e.rfind("ZC_DATA_DIR=", 0) != 0 && e.rfind("XDG_STATE_HOME=", 0) != 0) env.push_back(e);
  env.push_back("ZC_DATA_DIR=" + data_.string());
  InstalledDesktop desktop(root_ / "bin" / "harkwell-desktop", env, dir_.path() / "desktop.log");
  auto api = [&] {
    auto j = nlohmann::json::parse(installed_text(data_ / "run" / "api.json"), nullptr, false);
    return j.is_object() && j.contains("token") ? j : nlohmann::json();
  };
  ASSERT_TRUE(wait_for(desktop, 60s, [&] { return !api().is_null(); }))
      << installed_text(dir_.path() / "desktop.log");
  EXPECT_EQ(api()["pid"], desktop.pid());

  // Its window is on the display.
  auto windows = [&] {
    std::vector<std::string> xenv = env;
    auto e = zc_test::process::pointers(xenv);
    const fs::path out = dir_.path() / "windows.txt";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = zc_test::process::spawn({"xwininfo", "-root", "-tree"}, e.data(), fd, -1);
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return installed_text(out);
  };
  EXPECT_TRUE(wait_for(desktop, 60s, [&] {
    return windows().find("\"Harkwell\": (\"harkwell-desktop\"") != std::string::npos;
  })) << windows();

  // It reads the resources inside its own prefix and registers the host that lies beside it.
  const auto log = [&] { return installed_text(data_ / "logs" / "harkwell.log"); };
  EXPECT_TRUE(wait_for(desktop, 60s, [&] {
    return log().find("native messaging host registered n=1") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("resource folder " + share.string() + "\n"), std::string::npos) << log();
  const auto manifest = nlohmann::json::parse(
      installed_text(chromium / "NativeMessagingHosts" / "com.harkwell.host.json"), nullptr, false);
  EXPECT_EQ(manifest["path"], (root_ / "bin" / "harkwell-host").string()) << manifest;
  EXPECT_EQ(log().find("native messaging host not installed"), std::string::npos);
  // Without its marker, updates are off and the log says why.
  EXPECT_NE(log().find("app updates are off: "), std::string::npos) << log();

  // It quits on a termination signal as from the tray.
  ::kill(desktop.pid(), SIGTERM);
  ASSERT_TRUE(desktop.ended(20s));
  EXPECT_EQ(desktop.exit_status(), 0) << installed_text(dir_.path() / "desktop.log");
}

// The mark an updatable install (HARKWELL_UPDATABLE) leaves, as cmake's install script runs it:
// only into a prefix of Harkwell's own, naming the version; a shared prefix fails the install.
TEST(InstallMarkerTest, OnlyAPrefixOfItsOwnIsMarkedUpdatable) {
  zc_test::TempDir dir("zc-install-marker");
  const fs::path home = dir.path() / "home";
  struct Case {
    std::string prefix;
    bool marked;
  };
  const Case cases[] = {
      {"/usr", false},
      {"/usr/local", false},
      {"/opt", false},
      {"/", false},
      {home.string(), false},
      {(home / ".local").string(), false},
      {(home / ".local/opt").string(), false},
      {"/opt/harkwell", true},
      {(home / ".local/opt/harkwell/").string(), true},
  };
  for (const auto& c : cases) {
    const fs::path destdir = dir.path() / "stage";
    fs::remove_all(destdir);
    fs::create_directories(dir.path() / "staging");
    fs::create_directories(home);
    std::vector<std::string> env =  // HOME is `home`
        zc_test::process::environment_in(home, {"DESTDIR"}, {"DESTDIR=" + destdir.string()});
    auto e = zc_test::process::pointers(env);
    const fs::path log = dir.path() / "cmake.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = zc_test::process::spawn(
        {"cmake", "-DCMAKE_INSTALL_PREFIX=" + c.prefix, "-DHARKWELL_MARKER_VERSION=0.1.3",
         "-DHARKWELL_MARKER_STAGING=" + (dir.path() / "staging").string(), "-P",
         std::string(ZC_SOURCE_DIR) + "/cmake/HarkwellInstallMarker.cmake"},
        e.data(), out, out);
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const fs::path marker = destdir / fs::path(c.prefix).relative_path() / ".harkwell-install";
    if (c.marked) {
      EXPECT_EQ(status, 0) << c.prefix << installed_text(log);
      EXPECT_EQ(installed_text(marker), "0.1.3\n") << c.prefix;
    } else {
      EXPECT_NE(status, 0) << c.prefix;
      // cmake wraps its messages: the words are compared with single spaces.
      std::string words;
      for (const char ch : installed_text(log))
        if (!std::isspace(static_cast<unsigned char>(ch)) ||
            (!words.empty() && words.back() != ' '))
          words += std::isspace(static_cast<unsigned char>(ch)) ? ' ' : ch;
      EXPECT_NE(words.find("not " + c.prefix + ", which other software shares"), std::string::npos)
          << c.prefix << installed_text(log);
      EXPECT_FALSE(fs::exists(destdir)) << c.prefix << ": something was installed";
    }
  }
}

}  // namespace
}  // namespace install_test
