#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "harkwell_desktop/telemetry/log_file.hpp"
#include "scoped_env.hpp"
#include "zc_runtime/log.hpp"
#include "zc_test/file_permissions.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::telemetry {
namespace {

namespace fs = std::filesystem;

const bool kPermissionsHonoured = zc_test::honour_file_permissions();

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void fill(const fs::path& p, std::size_t bytes, char c = 'o') {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(bytes, c);
}

std::string line_of(std::size_t bytes, char c) {
  std::string s(bytes - 1, c);
  s += '\n';
  return s;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Standard error goes to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& p) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct LogFileTest : ::testing::Test {
  zc_test::TempDir tmp{"zc-logs"};
  fs::path dir = tmp / "logs";
  fs::path log = dir / "harkwell.log";
  fs::path backup = dir / "harkwell.log.1";
};

TEST_F(LogFileTest, RotatesOnlyPastTheLimitAndReplacesTheBackup) {
  fs::create_directories(dir);
  fill(log, 5'000'000);  // near the limit when the application starts
  fill(backup, 10, 'b');
  auto file = RotatingFile::open(dir);
  LogGuard guard(*file);

  const std::string to_limit = line_of(kLogFileLimit - 5'000'000, 'a');
  guard.write_all(to_limit);
  EXPECT_EQ(fs::file_size(log), kLogFileLimit) << "a line reaching exactly 5 MiB stays";
  EXPECT_EQ(slurp(backup), std::string(10, 'b'));

  guard.write_all("x\n");
  EXPECT_EQ(slurp(log), "x\n") << "the next line starts a fresh file";
  EXPECT_EQ(fs::file_size(backup), kLogFileLimit) << "the old backup is replaced";
  EXPECT_TRUE(slurp(backup).ends_with(to_limit));
}

TEST_F(LogFileTest, LineOverTheLimitStandsAloneInAFreshFile) {
  auto file = RotatingFile::open(dir);
  LogGuard guard(*file);
  const std::string big = line_of(kLogFileLimit + 1000, 'B');

  guard.write_all(big);  // the file is empty: nothing to rotate, no backup made
  EXPECT_EQ(slurp(log), big);
  EXPECT_FALSE(fs::exists(backup));

  guard.write_all("after\n");
  EXPECT_EQ(slurp(log), "after\n");
  EXPECT_EQ(slurp(backup), big);

  guard.write_all(big);
  EXPECT_EQ(slurp(log), big) << "a big line after others rotates first";
  EXPECT_EQ(slurp(backup), "after\n");
  guard.write_all("");  // an empty line does nothing
  EXPECT_EQ(fs::file_size(log), big.size());
}

TEST_F(LogFileTest, FailedRenameKeepsEveryLine) {
  fs::create_directories(dir);
  fill(log, kLogFileLimit - 10);
  // A backup that cannot be replaced: a folder with something in it.
  fs::create_directories(backup / "blocker");
  auto file = RotatingFile::open(dir);
  LogGuard guard(*file);

  for (int i = 0; i < 5; ++i) guard.write_all("kept " + std::to_string(i) + "\n");
  const std::string kept = slurp(log);
  EXPECT_EQ(kept.size(), kLogFileLimit - 10 + 5 * 7) << "appended, never truncated";
  EXPECT_TRUE(kept.ends_with("kept 0\nkept 1\nkept 2\nkept 3\nkept 4\n"));

  fs::remove_all(backup);
  guard.write_all("fresh\n");  // rotation is tried again and now succeeds
  EXPECT_EQ(slurp(log), "fresh\n");
  EXPECT_EQ(slurp(backup), kept);
}

TEST_F(LogFileTest, UnwritableFolderLogsToStandardErrorUntilTheFileCanBeMade) {
  ASSERT_TRUE(kPermissionsHonoured);
  const fs::path parent = tmp / "locked";
  const fs::path inner = parent / "logs";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  auto file = RotatingFile::open(inner);
  EXPECT_FALSE(file->is_open());
  {
    StderrToFile err(tmp / "stderr");
    LogGuard(*file).write_all("only on stderr\n");
  }
  EXPECT_EQ(slurp(tmp / "stderr"), "only on stderr\n");
  EXPECT_FALSE(fs::exists(inner));

  fs::permissions(parent, fs::perms::owner_all);
  LogGuard(*file).write_all("in the file\n");
  EXPECT_EQ(slurp(inner / "harkwell.log"), "in the file\n");
}

TEST_F(LogFileTest, UnwritableFileIsLeftByALaterRotation) {
  ASSERT_TRUE(kPermissionsHonoured);
  fs::create_directories(dir);
  fill(log, kLogFileLimit - 100);
  fs::permissions(log, fs::perms::owner_read);
  auto file = RotatingFile::open(dir);
  EXPECT_FALSE(file->is_open());
  LogGuard guard(*file);
  guard.write_all(line_of(50, 's'));  // fits: stays on standard error, the file is untouched
  EXPECT_EQ(fs::file_size(log), kLogFileLimit - 100);
  EXPECT_EQ(file->size(), kLogFileLimit - 100) << "the measured length still counts";

  guard.write_all(line_of(200, 'r'));  // would pass the limit: the rotation succeeds
  EXPECT_EQ(slurp(log), line_of(200, 'r'));
  EXPECT_EQ(fs::file_size(backup), kLogFileLimit - 100);
}

TEST_F(LogFileTest, FolderAndFilesAreOwnerOnly) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  fill(log, kLogFileLimit - 1);
  fs::permissions(log, fs::perms(0644));
  auto file = RotatingFile::open(dir);
  LogGuard(*file).write_all("rotate\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(backup), 0600u);

  // A folder deleted while the application runs is made again, owner-only.
  fs::remove_all(tmp / "gone");
  auto elsewhere = RotatingFile::open(tmp / "gone" / "deeper" / "logs");
  EXPECT_EQ(mode_of(tmp / "gone" / "deeper" / "logs"), 0700u);
  EXPECT_EQ(mode_of(tmp / "gone" / "deeper" / "logs" / "harkwell.log"), 0600u);
}

// File calls that fail or throw on demand.
class FlakyFiles : public LogFiles {
 public:
  std::atomic<int> failing_opens{0};
  std::atomic<int> throwing_writes{0};
  int open(const char* path, int flags, mode_t mode) override {
    if (failing_opens > 0) {
      --failing_opens;
      errno = EMFILE;
      return -1;
    }
    return LogFiles::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t n) override {
    if (throwing_writes > 0) {
      --throwing_writes;
      throw std::runtime_error("write failed");
    }
    return LogFiles::write(fd, data, n);
  }
};

TEST_F(LogFileTest, FailedReopenIsRetriedAtLaterLines) {
  fs::create_directories(dir);
  fill(log, kLogFileLimit - 5);
  auto files = std::make_shared<FlakyFiles>();
  auto file = RotatingFile::open(dir, files);
  LogGuard guard(*file);

  files->failing_opens = 2;  // the reopen after the rotation and the retry at the next line
  guard.write_all("lost 1\n");
  guard.write_all("lost 2\n");
  EXPECT_FALSE(file->is_open());
  guard.write_all("back\n");
  EXPECT_TRUE(file->is_open());
  EXPECT_EQ(slurp(log), "back\n");
  EXPECT_EQ(fs::file_size(backup), kLogFileLimit - 5);
}

TEST_F(LogFileTest, WriteThatThrowsLeavesNoLockHeld) {
  auto files = std::make_shared<FlakyFiles>();
  auto file = RotatingFile::open(dir, files);
  files->throwing_writes = 1;
  LogGuard(*file).write_all("thrown away\n");
  // Another thread must get the lock; a held lock would leave it waiting forever.
  auto other = std::async(std::launch::async, [&] { LogGuard(*file).write_all("written\n"); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(slurp(log), "written\n");
}

TEST_F(LogFileTest, ConcurrentLinesAreNeverSplit) {
  auto sink = std::make_shared<LogSink>(RotatingFile::open(dir));
  sink->set_pattern("%v");
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  const std::string body(1000, '.');
  StderrToFile quiet("/dev/null");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      spdlog::logger logger("t", sink);
      for (int i = 0; i < kLines; ++i) logger.info("{}:{}:{}", t, i, body);
    });
  }
  for (auto& th : threads) th.join();
  // About 8 MB went through: one rotation at least; every line in either file is whole.
  for (const auto& p : {log, backup}) {
    const std::string text = slurp(p);
    ASSERT_FALSE(text.empty()) << p;
    EXPECT_LE(text.size(), kLogFileLimit) << p;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << p << ": last line cut";
      const std::string_view line(text.data() + pos, end - pos);
      ASSERT_TRUE(line.ends_with(body) && line.size() < body.size() + 16) << p << " at " << pos;
      pos = end + 1;
    }
  }
}

TEST_F(LogFileTest, InstalledSinkWritesEveryLoggerToTheFile) {
  testing::ScopedEnv env;
  env.set("ZC_DATA_DIR", tmp.path().string()).set("SPDLOG_LEVEL", "nonsense");
  {
    StderrToFile err(tmp / "stderr");
    auto sink = install_log_file();
    zc_runtime::logger("zc_engine")->info("engine started");
    zc_runtime::logger("zc_engine")->debug("not at the default level");
    zc_runtime::set_log_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  const std::string text = slurp(log);
  EXPECT_NE(text.find("engine started\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at the default level"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no colours";
  EXPECT_EQ(slurp(tmp / "stderr"), text) << "standard error gets the same lines";
}

}  // namespace
}  // namespace harkwell_desktop::telemetry
