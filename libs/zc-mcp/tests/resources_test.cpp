// "resources/read" of the three URI forms, behind the same gate as the tools.
#include "zc_mcp/resources.hpp"
#include "mcp_test_support.hpp"
#include "zc_store/store.hpp"

namespace zc_mcp::testing {
namespace {

// Sends "resources/read" requests to the fixture's recordings and checks the body, media type or
// error that comes back. uri() builds an address, read() sends it, and text() or error() unpacks
// the reply and fails the test if it is of the other sort. Where a test excludes a project through
// the config, it does so after its other checks, because from then on that project's recordings
// leave the index and refuse direct reads. The last test builds its own store, since it needs more
// than a hundred recordings.
class ResourcesTest : public FixtureTest {
 protected:
  static Json read(const std::string& uri) {
    return request(dir(), "resources/read", {{"uri", uri}});
  }
  static std::string text(const std::string& uri) {
    const Json reply = read(uri);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["contents"][0]["text"].get<std::string>();
  }
  // Joins code and message into one string, such as "-32002 Recording not found: nope", so one
  // comparison covers both.
  static std::string error(const std::string& uri) {
    const Json reply = read(uri);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  // The id is pasted in unescaped, which lets the failure cases build addresses with a slash
  // inside the id.
  static std::string uri(const std::string& id, const char* kind) {
    return "harkwell://recordings/" + id + "/" + kind;
  }
};

TEST_F(ResourcesTest, RecentIndex) {
  const Json reply = read("harkwell://recordings/recent");
  const Json& content = reply["result"]["contents"][0];
  EXPECT_EQ(content["mimeType"], "application/json");
  const Json index = Json::parse(content["text"].get<std::string>());
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index[0]["id"], ids().late);
  // Comparing the dumps pins the exact set of keys: an extra or missing field fails as surely as a
  // wrong value.
  EXPECT_EQ(index[1].dump(), Json({{"duration_ms", 120'000},
                                   {"id", ids().browser},
                                   {"kind", "chromium_tab"},
                                   {"name", "Launch planning"},
                                   {"started_at", "2025-03-07T23:59:59.999Z"},
                                   {"status", "capturing"}})
                                 .dump());
  // rfind with position 0 returns 0 only if the text starts with the given prefix. This pins the
  // indented form with two spaces per level.
  EXPECT_EQ(content["text"].get<std::string>().rfind("[\n  {\n    \"duration_ms\": ", 0), 0u);

  set_config(R"({"mcp": {"excluded_project_ids": ["proj-secret"]}})");
  const Json hidden = Json::parse(text("harkwell://recordings/recent"));
  EXPECT_EQ(hidden.size(), 4u);
  for (const auto& entry : hidden) EXPECT_NE(entry["id"], ids().secret);
}

TEST_F(ResourcesTest, ReportsAndTranscripts) {
  const auto& id = ids();
  EXPECT_EQ(text(uri(id.weekly, "report")),
            "# Weekly sync\n\nThe team agreed on the BUDGET for Q2 and reviewed the migration.");
  EXPECT_EQ(read(uri(id.weekly, "report"))["result"]["contents"][0]["mimeType"], "text/markdown");
  // A line without a speaker has its time label followed directly by the text, as at 00:10.
  EXPECT_EQ(text(uri(id.weekly, "transcript")),
            "# Team sync\n\n"
            "[00:00] Anna: Welcome everyone to the weekly sync\n"
            "[00:05] Speaker 2: The budget review comes next\n"
            "[00:10] Kubernetes migration is on track\n"
            "[00:15] Anna: Anna approves the budget\n"
            "[00:20] Speaker 2: Thanks all, see you next week\n");
  EXPECT_EQ(text(uri(id.late, "transcript")),
            "# Design review\n\n[00:05] Opening remarks\n[1:02:03] Late budget remark\n");
  // A recording without lines still gives a transcript, made of the heading and a blank line. A
  // missing report, by contrast, is an error.
  EXPECT_EQ(text(uri(id.quiet, "transcript")), "# Quiet room\n\n");
}

TEST_F(ResourcesTest, Failures) {
  const auto& id = ids();
  // The id is whatever stands between the fixed start and the final kind, so an empty id or "a/b"
  // is looked up and reported as such. Addresses are compared exactly: a trailing slash, a scheme
  // in capitals or a query string matches none of the forms.
  const std::pair<std::string, std::string> cases[] = {
      {uri(id.quiet, "report"), "-32002 Report not found for " + id.quiet},
      {"harkwell://recordings//report", "-32002 Report not found for "},
      {"harkwell://recordings/report", "-32002 Resource not found: harkwell://recordings/report"},
      {uri("a/b", "report"), "-32002 Report not found for a/b"},
      {uri("nope", "transcript"), "-32002 Recording not found: nope"},
      {uri(id.weekly, "report") + "/",
       "-32002 Resource not found: " + uri(id.weekly, "report") + "/"},
      {"HARKWELL://recordings/recent", "-32002 Resource not found: HARKWELL://recordings/recent"},
      {"harkwell://recordings/recent?x=1",
       "-32002 Resource not found: harkwell://recordings/recent?x=1"},
      {"file:///etc/passwd", "-32002 Resource not found: file:///etc/passwd"},
  };
  for (const auto& [u, expected] : cases) EXPECT_EQ(error(u), expected) << u;

  set_config(R"({"mcp": {"excluded_project_ids": ["proj-secret"]}})");
  // The message repeats the whole address, not just the id, and is the same for both kinds.
  EXPECT_EQ(error(uri(id.secret, "report")),
            "-32002 Resource not accessible: " + uri(id.secret, "report"));
  EXPECT_EQ(error(uri(id.secret, "transcript")),
            "-32002 Resource not accessible: " + uri(id.secret, "transcript"));
  // A uri that is not a string is an invalid parameter, with a different code from an address that
  // leads nowhere.
  EXPECT_EQ(request(dir(), "resources/read", {{"uri", 5}})["error"]["code"], -32602);
}

TEST(RecentIndex, TwentyOfTheHundredNewestVisibleRecordings) {
  TempDir dir;
  auto store = zc_store::Store::open((dir.path() / "zc.db").string());
  zc_core::context::ContextProject hidden;
  hidden.id = "hidden";
  hidden.name = "Hidden";
  store->save_context_project(hidden, std::nullopt);
  // 5 old visible recordings, then 100 newer ones in the hidden project, then 30 newest visible.
  auto add = [&](int n, bool in_hidden, int day) {
    // The day sets the date and i the seconds, padded to two digits so that the text sorts by i up
    // to 99. Day 3 with i = 29 gives 2025-01-13T00:00:29.000Z.
    for (int i = 0; i < n; ++i) {
      const auto src = store->create_source({"mic", "R", {}, {}, {}, {}});
      const auto id =
          store->begin_context_session(src, "after", 16000, 16, {},
                                       zc_core::context::ContextPhase::initial(
                                           {}, in_hidden ? std::optional(hidden) : std::nullopt),
                                       {});
      store->locked([&](zc_store::Connection& c) {
        c.prepare("UPDATE capture_sessions SET started_at = ?2 WHERE id = ?1")
            .bind(1, id)
            .bind(2, "2025-01-" + std::to_string(10 + day) + "T00:00:" + (i < 10 ? "0" : "") +
                         std::to_string(i) + ".000Z")
            .run();
      });
    }
  };
  add(5, false, 1);
  add(100, true, 2);
  write_file(dir.path() / "config.json", R"({"mcp": {"excluded_project_ids": ["hidden"]}})");
  // Sends a new request on each call, so it sees the recordings added in the meantime.
  auto recent = [&] {
    return Json::parse(
        request(dir.path(), "resources/read",
                {{"uri", "harkwell://recordings/recent"}})["result"]["contents"][0]["text"]
            .get<std::string>());
  };
  // The 100 hidden recordings of January 12 fill the whole window. The five visible ones of
  // January 11 come after them and are not reached, so the index is empty.
  EXPECT_EQ(recent().size(), 0u) << "only the 100 newest are examined";
  add(30, false, 3);
  const Json index = recent();
  // Now the window holds 30 visible and 70 hidden recordings, and the index stops at 20: seconds
  // 29 down to 10.
  ASSERT_EQ(index.size(), 20u);
  EXPECT_EQ(index[0]["started_at"], "2025-01-13T00:00:29.000Z");
  EXPECT_EQ(index[19]["started_at"], "2025-01-13T00:00:10.000Z");
}

}  // namespace
}  // namespace zc_mcp::testing
