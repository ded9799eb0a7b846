/*
 * Drives a separate helper program that crashes on purpose, because a process that dies cannot
 * check its own report. Each test runs the helper to its death, then runs it again with "resume"
 * and the diagnostics setting, and judges by the requests a local HTTP server has recorded. The
 * runs share the environment set in the fixture, so the crash has to travel from one to the next
 * through the pending file in the data folder.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "scoped_env.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/temp_dir.hpp"

extern char** environ;

namespace harkwell_desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the crash helper with `args` to its end; returns its wait status.
int run_helper(std::vector<std::string> args) {
  args.insert(args.begin(), ZC_DESKTOP_CRASH_HELPER);
  std::vector<char*> argv;
  // The pointers are taken once the program path is in place, since an insertion can move the
  // strings they point into.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Only a wait interrupted by a signal is repeated; another failure ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct CrashReportTest : ::testing::Test {
  zc_test::HttpServer server;
  zc_test::TempDir data{"zc-crash"};
  testing::ScopedEnv env;
  fs::path pending = data / "crash-report.pending";

  void SetUp() override {
    server.on("POST", "/api/7/envelope/", zc_test::Reply::json(200, "{}"));
    server.start();
    env.set("HARKWELL_SENTRY_DSN", "http://00112233445566778899aabbccddeeff@127.0.0.1:" +
                                       std::to_string(server.port()) + "/7")
        .set("ZC_DATA_DIR", data.path().string())
        .set("HOME", "/home/alice")
        .unset("HARKWELL_SENTRY_ENVIRONMENT");
  }
  // The crash's report and the failure held while the settings were unknown, by level.
  std::map<std::string, json> events_by_level() const {
    std::map<std::string, json> out;
    for (const auto& r : server.requests()) {
      const auto first = r.body.find('\n');
      const auto second = r.body.find('\n', first + 1);
      // The event is the text between the second newline and the last one. For "h\ni\n{}\n" the
      // newlines are at 1, 3 and 6, so two characters from 4 are parsed.
      const json e = json::parse(r.body.substr(second + 1, r.body.rfind('\n') - second - 1));
      // A second event of the same level would replace the first, so the tests count the requests
      // as well.
      out[e.at("level").get<std::string>()] = e;
    }
    return out;
  }
};

TEST_F(CrashReportTest, FatalSignalIsReportedByTheNextStart) {
  const int status = run_helper({"segv"});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_EQ(server.request_count(), 0u) << "nothing leaves before the settings are known";
  struct stat st {};
  ASSERT_EQ(::stat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(run_helper({"resume", "on"}), 0);
  // One request is the crash, the other the failure the resuming run holds itself.
  ASSERT_EQ(server.request_count(), 2u);
  auto events = events_by_level();
  EXPECT_EQ(events["error"]["message"]["formatted"], "held until the settings are read");
  const json event = events["fatal"];
  EXPECT_EQ(event["release"], "harkwell-desktop@0.1.3");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(CrashReportTest, UncaughtExceptionIsReportedScrubbed) {
  const int status = run_helper({"throw"});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  ASSERT_EQ(run_helper({"resume", "on"}), 0);
  const json event = events_by_level()["fatal"];
  EXPECT_EQ(event["exception"]["values"][0]["value"],
            "could not read /home/[user]/Recordings/meeting.flac");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["type"], "terminate");
}

TEST_F(CrashReportTest, WithDiagnosticsOffNothingLeavesTheMachine) {
  const int status = run_helper({"segv"});
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(run_helper({"resume", "off"}), 0);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(pending)) << "dropped, not kept for a later run";
  // Resuming with diagnostics on would send a crash that had merely been kept back.
  ASSERT_EQ(run_helper({"resume", "on"}), 0);
  ASSERT_EQ(server.request_count(), 1u) << "only this run's own failure: the crash was dropped";
  EXPECT_EQ(events_by_level().count("fatal"), 0u);
}

}  // namespace
}  // namespace harkwell_desktop::telemetry
