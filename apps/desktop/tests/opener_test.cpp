#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/logs_folder.hpp"
#include "scoped_env.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real xdg-open on a desktop without a session hands URLs and folders to $BROWSER: here a
// script that records its argument and then does what the test asks.
struct OpenerTest : ::testing::Test {
  zc_test::TempDir tmp{"zc-opener"};
  fs::path record = tmp / "opened.txt";
  fs::path browser = tmp / "browser.sh";
  testing::ScopedEnv env;

  void SetUp() override {
    env.without_desktop_session()
        .set("BROWSER", browser.string())
        .set("ZC_DATA_DIR", (tmp / "data").string());
  }
  void browser_does(const std::string& then) {
    std::ofstream out(browser);
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n" << then << "\n";
    out.close();
    fs::permissions(browser, fs::perms::owner_all);
  }
};

TEST_F(OpenerTest, HandsUrlsAndFoldersToTheDesktop) {
  browser_does("exit 0");
  platform::Opener opener;
  EXPECT_TRUE(opener.open("https://example.test/sign-in?state=a b"));
  const fs::path folder = tmp / "a folder";
  fs::create_directories(folder);
  EXPECT_TRUE(opener.open(folder.string()));
  EXPECT_EQ(read_all(record), "https://example.test/sign-in?state=a b\n" + folder.string() + "\n");
}

TEST_F(OpenerTest, OpensTheLogsFolderEvenAfterItWasDeleted) {
  browser_does("exit 0");
  const fs::path logs = tmp / "data" / "logs";
  fs::create_directories(logs);
  fs::remove_all(logs);
  open_logs_folder();
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(read_all(record), logs.string() + "\n");
}

TEST_F(OpenerTest, FailuresGiveTheCommandsMessages) {
  browser_does("exit 1");
  try {
    open_logs_folder();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(err(e), "Could not open logs folder");
  }
  try {
    open_logs_folder(platform::Opener((tmp / "no-such-opener").string()));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(err(e), "No such file or directory (os error 2)");
  }
}

TEST_F(OpenerTest, LauncherStillRunningCountsAsOpened) {
  // The handler runs in the foreground until the test lets it go.
  const fs::path fifo = tmp / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  browser_does("read line < '" + fifo.string() + "'");
  platform::Opener opener("xdg-open", std::chrono::milliseconds(300));
  // The handler cannot have ended: nothing has written to its pipe yet.
  EXPECT_TRUE(opener.open("https://example.test/"));
  // Opening the pipe waits for the handler to read it, so the record is written by then.
  std::ofstream(fifo) << "go\n";  // ends the handler; the opener reaps it in the background
  EXPECT_EQ(read_all(record), "https://example.test/\n");
}

}  // namespace
}  // namespace harkwell_desktop
