/*
 * Tests reading insights and reports back from the store. Insights are stored as one row per
 * revision; a read takes the latest row of each key, drops retracted ones unless asked, and keeps
 * those whose key belongs to one of the recording's phases. Each test therefore sets the phases
 * first with set_phases. A report is a single row per recording, marked stale when the context has
 * moved past the revision it was built on.
 */
#include "store_fixture.hpp"
#include "zc_core/json.hpp"

namespace zc_store::testing {
namespace {

class Insights : public StoreTest {
 protected:
  // Each call makes a new id, so only inserting the same object twice repeats a row.
  zc_core::Insight insight(const std::string& key, std::int64_t revision, const std::string& state,
                           const std::string& created_at = "2024-01-01T00:00:00.000Z") {
    return zc_core::Insight{zc_core::new_id(), id_,   key, revision, "key_point", state,
                            "text of " + key,  {{"e1", 0, 1000}}, created_at};
  }
  std::vector<std::string> keys(bool retracted = false) {
    std::vector<std::string> out;
    for (const auto& i : store_->latest_insights(id_, retracted)) out.push_back(i.key);
    return out;
  }
  // Replaces the recording's phases by phases of these (start, revision) pairs.
  void set_phases(std::vector<std::pair<std::int64_t, std::int64_t>> phases) {
    // The delete has no recording filter. An empty list leaves no phases at all, and plain keys
    // still count then.
    exec("DELETE FROM context_phases");
    store_->locked([&](Connection& c) {
      for (auto [start, rev] : phases) {
        zc_core::context::ContextPhase p;
        p.start_ms = start;
        p.revision = rev;
        context::insert_phase(c, id_, p);
      }
    });
  }
  std::string id_ = new_recording();
};

TEST_F(Insights, LatestRevisionPerKeyAndRetractedOnlyOnRequest) {
  set_phases({});
  store_->insert_insight(insight("k", 1, "tentative", "2024-01-01T00:00:01.000Z"));
  store_->insert_insight(insight("k", 2, "confirmed", "2024-01-01T00:00:02.000Z"));
  const auto last = insight("k", 3, "retracted", "2024-01-01T00:00:03.000Z");
  store_->insert_insight(last);
  const auto other = insight("m", 1, "tentative", "2024-01-01T00:00:00.500Z");
  store_->insert_insight(other);
  // The latest revision of "k" is retracted, which hides the whole key; the read does not fall
  // back to the confirmed revision 2.
  EXPECT_EQ(keys(), std::vector<std::string>{"m"});
  const auto with = store_->latest_insights(id_, true);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0], other);  // oldest first; every field round-trips
  EXPECT_EQ(with[1], last);
  EXPECT_THROW(store_->insert_insight(last), SqliteError);
}

TEST_F(Insights, PhasesDecideWhichKeysCount) {
  // "plain" counts for the phase at 0 with revision 1, and the "context:2:" keys for the second
  // phase. No phase has revision 5, "x" is no number, and "context:2" lacks its closing colon.
  set_phases({{0, 1}, {60000, 2}});
  int second = 0;
  for (const char* k : {"context:2:a", "context:5:b", "plain", "alert:context:2:c", "context:x:d",
                        "context:2"})
    store_->insert_insight(
        insight(k, 1, "tentative", "2024-01-01T00:00:0" + std::to_string(second++) + ".000Z"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"context:2:a", "plain", "alert:context:2:c"}));
  EXPECT_EQ(store_->effective_insights(id_, [] {
              zc_core::context::ContextPhase p;
              p.revision = 2;
              p.start_ms = 60000;
              return p;
            }()).size(),
            2u);
  // The only phase now has revision 3, which neither the "context:2:" keys nor "plain" (revision 0
  // or 1) match.
  set_phases({{0, 3}});
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

TEST_F(Insights, DamagedEvidenceReadsAsEmpty) {
  set_phases({});
  store_->insert_insight(insight("k", 1, "tentative"));
  exec("UPDATE insight_events SET evidence = 'not json'");
  const auto got = store_->latest_insights(id_, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].evidence.empty());
}

TEST_F(Insights, ReportUpsertAndStaleness) {
  set_phases({});
  EXPECT_EQ(store_->report(id_), std::nullopt);
  // "b" stands before "a" on purpose: the compact form below must keep the order of the keys.
  const auto sections = zc_core::json::parse(R"({"b":[1,2],"a":"x"})");
  store_->locked([&](Connection& c) {
    Store::upsert_report_locked(c, id_, "# Old", nullptr, false, std::nullopt);
    Store::upsert_report_locked(c, id_, "# Report", sections, true, std::string("model-x"));
  });
  auto r = *store_->report(id_);
  EXPECT_EQ(r.body, "# Report");
  EXPECT_EQ(r.sections, sections);
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.model, "model-x");
  EXPECT_FALSE(r.context_stale);
  EXPECT_EQ(count("SELECT count(*) FROM reports"), 1);
  EXPECT_EQ(zc_core::json::to_compact(r),
            R"({"session_id":")" + id_ + R"(","body":"# Report","sections":{"b":[1,2],"a":"x"},)" +
                R"("is_final":true,"model":"model-x","created_at":")" + r.created_at +
                R"(","context_stale":false})");

  set_phases({{0, 1}, {1000, 2}});
  // The basis is revision 1 while the highest phase revision is 2, so the report is stale.
  exec("INSERT INTO context_report_basis SELECT id, 1 FROM capture_sessions");
  EXPECT_TRUE(store_->report(id_)->context_stale);
  set_phases({});
  exec("DELETE FROM context_report_basis");
  EXPECT_FALSE(store_->report(id_)->context_stale);
  // Broken sections read as null, and the report itself stays readable.
  exec("UPDATE reports SET sections = '{broken'");
  EXPECT_TRUE(store_->report(id_)->sections.is_null());
}

}  // namespace
}  // namespace zc_store::testing
