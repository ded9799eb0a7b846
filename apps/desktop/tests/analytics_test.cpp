/*
 * Checks what the analytics client posts, how it chooses its install id and when it stays silent,
 * using a local HTTP server as the capture host. The fixture points the environment at that
 * server, and a client reads its key and host from there when it is created, so a test that
 * changes them does so first. Most tests make their own client; the last one goes through the
 * process-wide client, where the diagnostics switch and the event name rules apply. Sends finish
 * in the background, so tests wait for requests to arrive before reading them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "runtime_fixture.hpp"
#include "scoped_env.hpp"
#include "zc_core/config/text.hpp"
#include "zc_test/file_permissions.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Root ignores permission bits, which would make the read-only folder test meaningless. That test
// asserts this result first.
const bool kAnalyticsPermissionsHonoured = zc_test::honour_file_permissions();

// Reads the exact bytes, line ends included; a missing file gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr auto kWait = std::chrono::seconds(20);

// Members are destroyed in reverse order: the environment is restored first, and the runtime whose
// executor the clients are given goes last.
struct AnalyticsTest : ::testing::Test {
  testing::TestRuntime runtime;
  zc_test::HttpServer server;
  zc_test::TempDir data{"zc-analytics"};
  testing::ScopedEnv env;

  void SetUp() override {
    server.on("POST", "/capture/", zc_test::Reply::json(200, "{}"));
    server.start();
    // Two trailing slashes: the capture path still has a single one.
    env.set("HARKWELL_POSTHOG_KEY", "phc_test")
        .set("HARKWELL_POSTHOG_HOST", server.base_url() + "//");
  }
  // A failed creation is recorded but the test goes on with an empty client, since a fatal
  // assertion cannot be used in a function that returns a value.
  Analytics make() {
    auto a = Analytics::create("0.1.3", data.path(), runtime.rt.executor());
    EXPECT_TRUE(a.has_value());
    return a ? std::move(*a) : Analytics{};
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& r : server.requests()) out.push_back(json::parse(r.body));
    return out;
  }
};

TEST_F(AnalyticsTest, PostsCompactSortedEventsWithTheFourProperties) {
  const Analytics a = make();
  EXPECT_EQ(a.capture_url, server.base_url() + "/capture/");
  // The caller's `os` and `$lib` clash with properties the client sets itself. The client's values
  // win, while `source_kind` and `active_sessions` pass through.
  a.send("recording_started",
         json{{"source_kind", "mic"}, {"os", "macos"}, {"$lib", "x"}, {"active_sessions", 1}});
  a.send("not_an_object", json::array({1, 2}));  // sends nothing
  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/capture/");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Takes the architecture from the client's own output so that the full comparison works on any
  // machine; the check under the `#if` then pins it for x86_64 builds.
  const std::string arch =
      a.event_body("e", json::object()).find("\"arch\":\"x86_64\"") != std::string::npos ? "x86_64"
                                                                                         : "other";
  // Compared as text, not as parsed JSON, so key order and the absence of blanks are tested too.
  EXPECT_EQ(request.body,
            R"({"api_key":"phc_test","distinct_id":")" + a.distinct_id +
                R"(","event":"recording_started","properties":{"$lib":"harkwell-linux",)"
                R"("active_sessions":1,"app_version":"0.1.3","arch":")" +
                arch + R"(","os":"linux","source_kind":"mic"}})");
#if defined(__x86_64__)
  EXPECT_EQ(arch, "x86_64");
#endif
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AnalyticsTest, InstallIdIsKeptOrReplaced) {
  const fs::path file = data / "install_id";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    bool kept;
  };
  // An id is kept when its trimmed length is 16 to 64 bytes. The first case holds 20 bytes, but 16
  // after trimming, so it just passes; 15 and 65 fall outside.
  const Case cases[] = {
      {"sixteen letters with blanks and a line end", "  abcdefghijklmnop \n", true},
      {"sixty-four bytes", std::string(64, 'x'), true},
      {"fifteen bytes", "abcdefghijklmno", false},
      {"sixty-five bytes", std::string(65, 'x'), false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The previous case left a file behind, and the case without a file needs it gone.
    fs::remove(file);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the client reads it.
    if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
    const Analytics a = make();
    if (c.kept) {
      EXPECT_EQ(a.distinct_id, std::string(zc_core::config::text::trim(*c.content))) << c.what;
      EXPECT_EQ(read_text(file), *c.content) << c.what << ": not rewritten";
    } else {
      EXPECT_TRUE(a.distinct_id.starts_with("linux_")) << c.what;
      // The prefix takes 6 of the 32 characters, leaving 26 for the generated part, and the whole
      // fits the accepted range when it is read back.
      EXPECT_EQ(a.distinct_id.size(), 32u) << c.what;
      EXPECT_EQ(read_text(file), a.distinct_id) << c.what << ": written without a line end";
    }
  }
}

TEST_F(AnalyticsTest, UnwritableDataFolderGivesAFreshIdEachRun) {
  ASSERT_TRUE(kAnalyticsPermissionsHonoured);
  // The folder can still be read and entered, but no file can be created in it. Creating a client
  // must succeed all the same.
  fs::permissions(data.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Analytics first = make();
  const Analytics second = make();
  EXPECT_TRUE(first.distinct_id.starts_with("linux_"));
  EXPECT_NE(first.distinct_id, second.distinct_id);
  EXPECT_FALSE(fs::exists(data / "install_id"));
}

TEST_F(AnalyticsTest, BlankKeyLeavesAnalyticsOff) {
  env.set("HARKWELL_POSTHOG_KEY", "  ");
  // A key of blanks counts as no key, and creation stops before an install id is written.
  EXPECT_FALSE(Analytics::create("0.1.3", data.path(), runtime.rt.executor()).has_value());
  EXPECT_FALSE(fs::exists(data / "install_id"));
}

// The process-wide client: the switch, the command's name rules and its log line.
TEST_F(AnalyticsTest, TrackFollowsTheSwitchAndTheCommandsRules) {
  zc_test::LogCapture log;
  init_analytics("0.1.3", data.path(), runtime.rt.executor());
  ASSERT_NE(ANALYTICS.get(), nullptr);

  // Neither event below may reach the server; the comparison of `got` with `sent` at the end
  // proves it.
  set_diagnostics_enabled(false);
  track_event("while_off", json::object());
  track("app_opened", json{{"asr_online", true}});
  EXPECT_EQ(log.count("analytics_event event=while_off"), 1u) << "logged even while off";

  set_diagnostics_enabled(true);
  // Valid names have 1 to 64 characters, here lowercase letters, digits and underscores. The 64
  // and 65 letter names sit on either side of the limit; capitals, dashes and non-ASCII bytes are
  // refused.
  const std::pair<std::string, bool> names[] = {
      {"a", true},          {std::string(64, 'z'), true},  {"settings_opened_2", true},
      {"", false},          {std::string(65, 'z'), false}, {"Settings", false},
      {"with-dash", false}, {"caf\xc3\xa9", false},
  };
  std::set<std::string> sent;
  for (const auto& [name, valid] : names) {
    track_event(name, json{{"screen", "ai"}});
    if (valid) sent.insert(name);
    // The line end makes this match a whole name. Without it the empty name would match every
    // event line logged so far.
    EXPECT_EQ(log.count("analytics_event event=" + name + "\n"), valid ? 1u : 0u) << name;
  }
  // The command still sends an event whose properties are an array or missing, with the four
  // standard properties alone, whereas `track` drops one whose properties are not an object.
  track_event("array_properties", json::array({1}));
  track_event("no_properties", std::nullopt);
  track("null_properties", nullptr);  // not an object: nothing
  sent.insert("array_properties");
  sent.insert("no_properties");

  // Five events are due: three valid names and the two without usable properties.
  ASSERT_TRUE(server.wait_for_requests(sent.size(), kWait));
  std::set<std::string> got;
  for (const auto& e : events()) {
    got.insert(e.at("event").get<std::string>());
    const auto& props = e.at("properties");
    if (e.at("event") == "array_properties" || e.at("event") == "no_properties")
      EXPECT_EQ(props.size(), 4u) << props.dump();
    else
      EXPECT_EQ(props.at("screen"), "ai");
  }
  EXPECT_EQ(got, sent);
  // A set hides duplicates, so the count is checked as well.
  EXPECT_EQ(server.request_count(), sent.size());
}

}  // namespace
}  // namespace harkwell_desktop::telemetry
