// "launch_app": the host starts the desktop lying beside its own executable and probes its
// pairing socket; a stand-in desktop plays the desktop's part.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host_fixture.hpp"

namespace harkwell_host::testing {
namespace {

using namespace std::chrono_literals;

class LaunchTest : public HostFixture {
 protected:
  LaunchTest() {
    // A copy of the host with the stand-in as its neighbour, as the desktop ships them.
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(kHostExe, host_);
    std::filesystem::copy_file(std::filesystem::path(ZC_HOST_TEST_DIR) / "desktop_standin.py",
                               bin / "harkwell-desktop");
    ::chmod((bin / "harkwell-desktop").c_str(), 0755);
  }
  ~LaunchTest() override {
    // The stand-in runs in a session of its own; it is ended by the pid it reported.
    if (const auto facts = standin()) ::kill((*facts)["pid"].get<pid_t>(), SIGKILL);
  }

  std::optional<nlohmann::json> standin() const {
    std::ifstream in(data_dir() / "standin.json");
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
  }

  HostRun launch(const std::string& mode) {
    HostOptions options;
    options.env["ZC_STANDIN_MODE"] = mode;
    options.env["ZC_STANDIN_TEST_PID"] = std::to_string(::getpid());
    return run_with(host_, frame(R"({"type":"launch_app"})"), options);
  }

  std::filesystem::path host_ = dir_.path() / "bin" / "harkwell-host";
};

TEST_F(LaunchTest, ReadyOnceTheStartedDesktopAnswers) {
  const auto result = launch("serve");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Only the reply reached the browser: the desktop's own output went elsewhere.
  EXPECT_TRUE(result.only_frames);
  ASSERT_EQ(result.replies.size(), 1u) << result.out;
  EXPECT_EQ(result.replies[0], R"({"status":"ready","type":"launch_app"})");
  const auto facts = standin();
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["stdin"], "/dev/null");
  EXPECT_EQ((*facts)["stdout"], "/dev/null");
  EXPECT_EQ((*facts)["sid"], (*facts)["pid"]);  // a session of its own
  // The service came up a second after the start; the probes found it soon after.
  EXPECT_GE(result.elapsed, 1s);
  EXPECT_LT(result.elapsed, 8s);
}

TEST_F(LaunchTest, ADesktopThatEndsIsReapedWhileTheHostRuns) {
  HostOptions options;
  options.env["ZC_DATA_DIR"] = data_dir().string();
  options.env["ZC_STANDIN_MODE"] = "serve";
  options.env["ZC_STANDIN_TEST_PID"] = std::to_string(::getpid());
  HostProcess host(host_, options);
  host.send(frame(R"({"type":"launch_app"})"));
  ASSERT_EQ(host.reply(), R"({"status":"ready","type":"launch_app"})");
  const auto facts = standin();
  ASSERT_TRUE(facts);
  const auto desktop = (*facts)["pid"].get<pid_t>();

  // The desktop dies while the browser keeps the host: once reaped, its pid is gone.
  ASSERT_EQ(::kill(desktop, SIGTERM), 0);
  const auto proc = std::filesystem::path("/proc") / std::to_string(desktop);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(proc)) << "the ended desktop is left a zombie";
  EXPECT_TRUE(host.running());

  // The host still answers, now without a desktop.
  host.send(frame(R"({"type":"hello"})"));
  EXPECT_EQ(
      host.reply(),
      R"({"app_version":null,"browser_bundle_id":null,"status":"app_not_running","type":"hello"})");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(LaunchTest, NotRunningAfterFortyProbes) {
  const auto result = launch("never");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.only_frames);
  ASSERT_EQ(result.replies.size(), 1u) << result.out;
  EXPECT_EQ(result.replies[0], R"({"status":"app_not_running","type":"launch_app"})");
  ASSERT_TRUE(standin());
  // 40 pauses of 250 ms.
  EXPECT_GE(result.elapsed, 10s);
}

}  // namespace
}  // namespace harkwell_host::testing
