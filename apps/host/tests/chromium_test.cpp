// The host, its manifest and the profile resolver inside a real Chromium: Debian's chromium starts
// the host for the test extension's sendNativeMessage calls, the host pairs it with the local API
// of a real engine, and the extension's request to the API passes its CORS preflight.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "zc_local_api/chrome_profiles.hpp"
#include "zc_local_api/host_manifest.hpp"
#include "zc_local_api/runtime.hpp"
#include "zc_test/chromium.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/offline_config.hpp"

namespace harkwell_host::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMarker = "zcpm-chromium-test-7f3e";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `done()` holds, looking again every 20 ms, for at most `limit`.
template <class Fn>
bool eventually(Fn done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ChromiumHostTest : public zc_engine::testing::EngineTest {
 protected:
  void SetUp() override {
    if (zc_test::chromium_launcher().empty()) GTEST_SKIP() << "chromium is not installed";
    auto config = zc_test::offline_config();
    config.allowed_extension_ids = {zc_test::kTestExtensionId};
    start(config);
    api_ = rt_.block_on(zc_local_api::runtime::start_with_engine(engine_, data_dir(), 0));
    const char* home = std::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    saved_home_ ? (void)::setenv("HOME", saved_home_->c_str(), 1) : (void)::unsetenv("HOME");
    api_.server_task.cancel();
    api_.pairing_task.cancel();
    api_.engine.reset();
  }

  // The host behind a wrapper that notes what the browser started it with and how it ended.
  fs::path host_wrapper() {
    const auto wrapper = dir_.path() / "bin" / "host-wrapper";
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "echo \"start $1 $(readlink /proc/$PPID/exe)\" >> " << log_ << "\n"
                           << "'" << ZC_HOST_EXE << "' \"$@\"\n"
                           << "echo \"exit $?\" >> " << log_ << "\n";
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path home_ = dir_.path() / "home";
  fs::path log_ = dir_.path() / "host-starts.log";
  zc_local_api::runtime::Runtime api_;
  std::optional<std::string> saved_home_;
};

TEST_F(ChromiumHostTest, ExtensionPairsThroughTheHostAndReachesTheApi) {
  fs::create_directories(home_ / ".config" / "chromium");
  const auto manifests =
      zc_local_api::runtime::install_native_host(host_wrapper(), {zc_test::kTestExtensionId});
  ASSERT_EQ(manifests, std::vector<fs::path>{home_ / ".config/chromium/NativeMessagingHosts/"
                                                     "com.harkwell.host.json"});

  zc_test::ChromiumSession browser(home_, ZC_TEST_EXTENSION_DIR,
                                   {"ZC_DATA_DIR=" + data_dir().string()});
  ASSERT_EQ(browser.extension_id(), zc_test::kTestExtensionId);
  EXPECT_EQ(browser.call({{"op", "store_marker"}, {"marker", kMarker}})["stored"], kMarker);

  const auto hello = browser.call(
      {{"op", "native"}, {"host", "com.harkwell.host"}, {"message", {{"type", "hello"}}}});
  EXPECT_EQ(hello["error"], nullptr);
  EXPECT_EQ(
      hello["reply"].dump(),
      R"({"app_version":"0.1.0","browser_bundle_id":"org.chromium.chromium","protocol":1,"status":"ready","type":"hello"})");

  const auto published = json::parse(slurp(data_dir() / "run" / "api.json"));
  const auto pair = browser.call(
      {{"op", "native"}, {"host", "com.harkwell.host"}, {"message", {{"type", "pair"}}}});
  EXPECT_EQ(pair["reply"], (json{{"browser_bundle_id", "org.chromium.chromium"},
                                 {"port", published["port"]},
                                 {"token", published["token"]},
                                 {"type", "paired"}}));

  // The same request against a peer shows that the browser preflights it: the extension has no
  // host permission, so the local API's origin policy is what lets it through.
  zc_test::HttpServer peer;
  const zc_test::HeaderList cors = {
      {"Access-Control-Allow-Origin",
       std::string("chrome-extension://") + zc_test::kTestExtensionId},
      {"Access-Control-Allow-Headers", "authorization"}};
  auto preflight = zc_test::Reply::text(204, "");
  preflight.headers = cors;
  auto answer = zc_test::Reply::json(200, "{}");
  answer.headers.insert(answer.headers.end(), cors.begin(), cors.end());
  peer.on("OPTIONS", "/v1/status", preflight);
  peer.on("GET", "/v1/status", answer);
  peer.start();
  EXPECT_EQ(
      browser.call({{"op", "fetch_status"}, {"base", peer.base_url()}, {"token", "t"}})["status"],
      200);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "OPTIONS");
  EXPECT_EQ(seen[0].header("Access-Control-Request-Headers"), "authorization");
  EXPECT_EQ(seen[0].header("Origin"),
            std::string("chrome-extension://") + zc_test::kTestExtensionId);

  const auto status = browser.call({{"op", "fetch_status"},
                                    {"base", "http://127.0.0.1:" + std::to_string(api_.port)},
                                    {"token", pair["reply"]["token"]}});
  EXPECT_EQ(status["status"], 200) << status.dump();
  EXPECT_TRUE(json::parse(status["body"].get<std::string>()).is_object()) << status.dump();

  // The desktop goes away (its socket file stays): the host answers for it.
  api_.pairing_task.cancel();
  const auto standby = browser.call(
      {{"op", "native"}, {"host", "com.harkwell.host"}, {"message", {{"type", "pair"}}}});
  EXPECT_EQ(
      standby["reply"].dump(),
      R"({"app_version":null,"browser_bundle_id":"org.chromium.chromium","status":"app_not_running","type":"pair"})");

  // One host per message, started by the browser with the extension's origin, and each one ended
  // with status 0 when the browser closed its input after the reply.
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 6; })) << slurp(log_);
  const std::string origin = std::string("chrome-extension://") + zc_test::kTestExtensionId + "/";
  for (const auto& line : log_lines()) {
    if (line.rfind("start ", 0) == 0) {
      EXPECT_EQ(line.substr(0, 6 + origin.size() + 1), "start " + origin + " ") << line;
      EXPECT_EQ(fs::path(line.substr(6 + origin.size() + 1)).filename(), "chromium") << line;
    } else {
      EXPECT_EQ(line, "exit 0");
    }
  }

  // The profile the extension runs in, found by its marker once the browser has saved its state.
  browser.stop();
  const auto user_data = home_ / ".config" / "chromium";
  const auto profiles = zc_local_api::chrome_profiles::read_profiles(user_data);
  ASSERT_TRUE(profiles) << slurp(user_data / "Local State");
  EXPECT_NE(std::find(profiles->last_active.begin(), profiles->last_active.end(), "Default"),
            profiles->last_active.end());
  const auto state = json::parse(slurp(user_data / "Local State"));
  const std::string name = state["profile"]["info_cache"]["Default"]["name"];
  zc_local_api::chrome_profiles::ProfileResolver resolver;
  const auto found = resolver.resolve("org.chromium.chromium", zc_test::kTestExtensionId, kMarker);
  ASSERT_TRUE(found);
  EXPECT_EQ(zc_local_api::chrome_profiles::to_json(found),
            (json{{"dir", "Default"}, {"name", name}}));
}

}  // namespace
}  // namespace harkwell_host::testing
