// The read-only queries: LIKE escaping, the latest insight revision, speaker names and the project
// ids of a recording.
#include "zc_mcp/queries.hpp"
#include "mcp_test_support.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/context.hpp"
#include "zc_store/store.hpp"
#include "zc_store/voices.hpp"

namespace zc_mcp::testing {
namespace {

// Runs the query functions straight against a store in a temporary folder, with no request or
// config in between. A test first creates a recording, then hangs reports, insights, speakers or
// phases on the id it got back, and last checks what the queries return. The helpers write through
// the same store_ that the queries read, so a row is visible as soon as its helper returns.
// GoogleTest builds a new fixture object for each test, so no rows carry over from one to the
// next.
class QueriesTest : public ::testing::Test {
 protected:
  std::string recording(const std::string& title, const std::string& started_at) {
    const auto src = store_->create_source({"mic", title, {}, {}, {}, {}});
    const auto id = store_->begin_context_session(
        src, "after", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt), {});
    // The start time is not an argument of begin_context_session, so it is overwritten here. The
    // order of recordings then follows the test's dates and not the clock.
    store_->locked([&](zc_store::Connection& c) {
      c.prepare("UPDATE capture_sessions SET started_at = ?2 WHERE id = ?1")
          .bind(1, id)
          .bind(2, started_at)
          .run();
    });
    return id;
  }
  void report(const std::string& id, const std::string& body) {
    store_->locked([&](zc_store::Connection& c) {
      zc_store::Store::upsert_report_locked(c, id, body, zc_core::json::Value::object(), false,
                                            std::nullopt);
    });
  }
  // Keeps the order of the hits, so comparing with a list checks ranking as well as membership.
  std::vector<std::string> report_ids(const std::string& query, std::int64_t limit = 10) {
    std::vector<std::string> out;
    for (const auto& hit : search_reports(*store_, query, std::nullopt, limit))
      out.push_back(hit.session_id);
    return out;
  }
  void insight(const std::string& id, const std::string& key, std::int64_t revision,
               const std::string& state, const std::string& text,
               const std::string& evidence = "[]") {
    store_->locked([&](zc_store::Connection& c) {
      // A plain insert, so the revisions of one key stay side by side as rows. created_at starts
      // at second 10 to keep two digits: the first row gets 00:00:10, the second 00:00:11, and the
      // text sorts by insertion for up to 50 rows.
      c.prepare(
           "INSERT INTO insight_events (id, session_id, insight_key, revision, kind, state, "
           "text, evidence, created_at) VALUES (?1, ?2, ?3, ?4, 'action', ?5, ?6, ?7, ?8)")
          .bind(1, zc_core::new_id())
          .bind(2, id)
          .bind(3, key)
          .bind(4, revision)
          .bind(5, state)
          .bind(6, text)
          .bind(7, evidence)
          .bind(8, "2025-01-01T00:00:" + std::to_string(10 + inserted_++) + ".000Z")
          .run();
    });
  }

  int inserted_ = 0;  // insertion order is creation order
  TempDir dir_;
  // Must stay below dir_: the initialiser needs the folder's path, and members are destroyed in
  // reverse, so this reference to the store goes before the folder.
  std::shared_ptr<zc_store::Store> store_ = zc_store::Store::open((dir_.path() / "zc.db").string());
};

TEST_F(QueriesTest, ReportSearchEscapesWildcardsAndFoldsAsciiOnly) {
  const auto percent = recording("a", "2025-01-03T00:00:00.000Z");
  const auto fifty = recording("b", "2025-01-02T00:00:00.000Z");
  const auto under = recording("c", "2025-01-01T00:00:00.000Z");
  const auto accents = recording("d", "2024-12-31T00:00:00.000Z");
  report(percent, "We are 50% done");
  report(fifty, "About 500 items");
  report(under, "Call a_b then axb");
  report(accents, "ÄRGER and Über");
  // Left unescaped, the percent sign would match any run of characters and "About 500 items" would
  // be found too.
  EXPECT_EQ(report_ids("50%"), std::vector<std::string>{percent});
  EXPECT_EQ(report_ids("50"), (std::vector<std::string>{percent, fifty})) << "newest first";
  EXPECT_EQ(report_ids("a_b"), std::vector<std::string>{under});
  EXPECT_EQ(report_ids("AXB"), std::vector<std::string>{under});
  EXPECT_EQ(report_ids("über"), std::vector<std::string>{}) << "SQLite folds ASCII letters only";
  EXPECT_EQ(report_ids("Über"), std::vector<std::string>{accents});
  EXPECT_EQ(report_ids("50", 1), std::vector<std::string>{percent});
  // A blank query finds nothing; it does not match every report.
  EXPECT_TRUE(report_ids("  ").empty());
  EXPECT_TRUE(report_ids("50", 0).empty());
  // The query is trimmed before matching, and the third argument limits the search to one
  // recording.
  const auto hits = search_reports(*store_, " 50% ", percent, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].excerpt, "We are 50% done");
  EXPECT_EQ(hits[0].title, "a");
  EXPECT_EQ(hits[0].name, std::nullopt);
}

TEST_F(QueriesTest, InsightSearchTakesOnlyTheLatestRevision) {
  const auto id = recording("r", "2025-01-01T00:00:00.000Z");
  // Both revisions of k1 contain the word, so the retracted latest one must hide the key; the
  // tentative one before it may not step in.
  insight(id, "k1", 1, "tentative", "ship the budget");
  insight(id, "k1", 2, "retracted", "ship the budget");
  insight(id, "k2", 1, "tentative", "old budget text");
  insight(id, "k2", 2, "confirmed", "new BUDGET text",
          R"([{"event_id":"e","start_ms":5,"end_ms":9}])");
  // Evidence that does not parse costs the insight its evidence list only. The hit itself is still
  // returned.
  insight(id, "k3", 1, "confirmed", "budget with damaged evidence", "{not json");
  const auto hits = search_insights(*store_, "budget", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "budget with damaged evidence") << "newest insight first";
  EXPECT_TRUE(hits[0].evidence.empty());
  EXPECT_EQ(hits[1].text, "new BUDGET text");
  ASSERT_EQ(hits[1].evidence.size(), 1u);
  EXPECT_EQ(hits[1].evidence[0].start_ms, 5);
  EXPECT_TRUE(search_insights(*store_, "ship", std::nullopt, 10).empty());
}

TEST_F(QueriesTest, SpeakerNamesAndProjectIds) {
  const auto id = recording("r", "2025-01-01T00:00:00.000Z");
  const auto profile = store_->create_voice_profile("  Bob  ");
  // Index 1 is saved before 0, so each name must follow its own index and not the order of saving.
  for (std::int64_t idx : {1, 0}) {
    zc_store::voices::SpeakerRow row;
    row.session_id = id;
    row.idx = idx;
    row.model = "m";
    row.sum = {1.0f};
    row.n = 1;
    // Only index 0 is linked to the profile, whose name comes back trimmed. Index 1 falls back to
    // its number plus one, "Speaker 2".
    if (idx == 0) row.profile_id = profile;
    store_->save_speaker(row);
  }
  EXPECT_EQ(speaker_name_map(*store_, id), (SpeakerNames{{0, "Bob"}, {1, "Speaker 2"}}));
  EXPECT_TRUE(speaker_name_map(*store_, "unknown").empty());

  // Phases use project a, then none, then b, then a again, then a blank id.
  store_->locked([&](zc_store::Connection& c) {
    const std::pair<std::int64_t, std::optional<std::string>> phases[] = {
        {1000, "a"}, {2000, std::nullopt}, {3000, "b"}, {4000, "a"}, {5000, "  "}};
    for (const auto& [start, project] : phases) {
      auto phase = zc_core::context::ContextPhase::initial({}, std::nullopt);
      phase.start_ms = start;
      phase.project_id = project;
      zc_store::context::insert_phase(c, id, phase);
    }
  });
  // Project a is used twice but listed once; phases with no project or a blank id add nothing.
  EXPECT_EQ(session_project_ids(*store_, id), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(session_project_ids(*store_, "unknown").empty());
}

}  // namespace
}  // namespace zc_mcp::testing
