// A recording that ended while transcription was down gets its insights and final report once its
// speech has been recovered from the archive.
#include <algorithm>

#include "retry_fixture.hpp"
#include "zc_test/fake_llm.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

using zc_insight::llm::testing::FakeLlm;

std::size_t final_reports(const EventLog& log, const std::string& id) {
  const auto events = log.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const zc_core::EngineEvent& e) {
        const auto* r = std::get_if<zc_core::events::Report>(&e);
        return r && r->session_id == id && r->is_final;
      }));
}

class RecoveryRebuildTest : public RetryTest {
 protected:
  // A live recording of one sentence whose transcription failed: the peer was out until it ended.
  std::string finished_in_outage() {
    peer_.fail_with(503, R"({"error":"maintenance"})");
    const auto id = finished_recording(spoken(16000)[0].samples, zc_core::SummaryMode::kLive);
    peer_.fail_with(std::nullopt);
    return id;
  }
  // Runs the retry of the recording to its end.
  void recover(const std::string& id) {
    retry::run_pass_opts(engine_, id, false);
    ASSERT_TRUE(retry_done(id));
  }
  // The model's ledger rows of the recording: "provider tokens".
  std::vector<std::string> model_usage(const std::string& id) {
    return engine_->store()->locked([&](zc_store::Connection& conn) {
      std::vector<std::string> rows;
      auto st = conn.prepare(
          "SELECT provider, qty FROM usage_ledger WHERE session_id = ?1 AND provider LIKE 'fake:%'");
      st.bind(1, id);
      while (st.step()) rows.push_back(st.text(0) + " " + std::to_string(static_cast<int>(st.real(1))));
      return rows;
    });
  }
};

TEST_F(RecoveryRebuildTest, ARecoveredRecordingGetsItsInsightsAndReport) {
  auto fake = std::make_shared<FakeLlm>();
  llm_ = fake;
  start_quiet();
  struct Case {
    std::string name;
    bool report_fails;
  };
  const std::vector<Case> cases = {{"the model answers", false}, {"the report fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log(rt_, *engine_);
    zc_test::LogCapture logged;
    const auto id = finished_in_outage();
    ASSERT_EQ(failures(id).size(), 1u);
    EXPECT_TRUE(transcript_texts(id).empty());
    // The end of the recording reported its empty transcript without asking the model; the log
    // holds that report once it holds the final status stored after it.
    ASSERT_TRUE(log.wait_status(id, "stopped"));
    const auto reports = final_reports(log, id);
    const auto before = fake->calls().size();

    fake->answer(zc_core::json::Value::parse(R"({"ops":[]})"));
    if (c.report_fails) {
      fake->fail("model unavailable");
    } else {
      fake->answer(zc_core::json::Value::parse(R"({"summary":"One sentence was recovered."})"));
    }
    recover(id);

    const auto calls = fake->calls();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < calls.size(); ++i) {
      ASSERT_TRUE(calls[i].context);
      EXPECT_EQ(calls[i].context->recording_id, id);
      kinds.push_back(calls[i].context->kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"live_summary", "final_report"}));
    EXPECT_TRUE(saw_status(log, id, "stopped/asr_recovered"));
    EXPECT_EQ(transcript_texts(id), std::vector<std::string>{kSentences[0]});
    EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
    if (c.report_fails) {
      EXPECT_EQ(model_usage(id), std::vector<std::string>{"fake:fake-model 15"});
      EXPECT_EQ(final_reports(log, id), reports);
      EXPECT_EQ(logged.count("report after recovery failed"), 1u);
    } else {
      EXPECT_EQ(model_usage(id), (std::vector<std::string>{"fake:fake-model 15", "fake:fake-model 15"}));
      EXPECT_TRUE(eventually([&] { return final_reports(log, id) == reports + 1; }))
          << final_reports(log, id) << " final reports, " << reports << " before";
      EXPECT_EQ(logged.count("report after recovery failed"), 0u);
    }
  }
}

// The recording was meant to have its insights and report: the day's spending does not hold the
// rebuild back, even for a recording whose context has a prompt.
TEST_F(RecoveryRebuildTest, TheDailyCapDoesNotHoldTheRebuildBack) {
  auto fake = std::make_shared<FakeLlm>();
  llm_ = fake;
  auto config = retry_config();
  config.daily_usd_cap = 1.0;
  start(config);
  EventLog log(rt_, *engine_);
  const auto id = finished_in_outage();
  const auto base = engine_->store()->recording_context(id).back();
  auto edited = base;
  edited.prompt.instructions = "Track the budget.";
  edited.overrides.instructions = "Track the budget.";
  engine_->store()->commit_context_edit(id, edited, base, engine_->store()->context_revision(id),
                                        true);
  engine_->store()->add_usage(std::nullopt, "fake:fake-model", "tokens", 1, 1.0);
  ASSERT_TRUE(engine_->over_budget());
  ASSERT_TRUE(log.wait_status(id, "stopped"));  // after the end's own report
  const auto reports = final_reports(log, id);

  fake->answer(zc_core::json::Value::parse(R"({"ops":[]})"));
  fake->answer(zc_core::json::Value::parse(R"({"summary":"One sentence was recovered."})"));
  recover(id);

  std::vector<std::string> kinds;
  for (const auto& call : fake->calls()) kinds.push_back(call.context->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"live_summary", "final_report"}));
  EXPECT_TRUE(eventually([&] { return final_reports(log, id) == reports + 1; }));
}

TEST_F(RecoveryRebuildTest, WithoutAModelARecoveryRebuildsNothing) {
  start_quiet();
  EventLog log(rt_, *engine_);
  const auto id = finished_in_outage();
  recover(id);
  EXPECT_TRUE(saw_status(log, id, "stopped/asr_recovered"));
  EXPECT_EQ(transcript_texts(id), std::vector<std::string>{kSentences[0]});
  EXPECT_EQ(final_reports(log, id), 0u);
}

}  // namespace
}  // namespace zc_engine::testing
