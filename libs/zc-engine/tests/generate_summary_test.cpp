// The final report made on request for a finished recording: the order of its refusals, what it
// records and announces, and a report the store declines because the transcript moved on.
#include <gtest/gtest.h>

#include "insight_fixture.hpp"
#include "zc_core/json/writer.hpp"

namespace zc_engine::testing {
namespace {

class GenerateSummaryTest : public InsightTest {
 protected:
  // The error of generate_summary, or "(no error)".
  std::string summarize(const std::string& id) {
    return error_of([&] {
      rt_.block_on([&]() -> boost::asio::awaitable<void> {
        auto run = engine_->generate_summary(id);
        co_await std::move(run);
      });
    });
  }
  // A finished recording with two transcript events.
  std::string transcribed() {
    const auto id = recording();
    engine_->store()->set_status(id, "stopped", std::nullopt);
    stored({event(id, 1, 0, "We agreed the budget is 40 dollars"),
            event(id, 2, 2000, "Launch moves to week 20")});
    return id;
  }
  int report_events(const EventLog& log, const std::string& id) const {
    int n = 0;
    for (const auto& e : log.events())
      if (const auto* r = std::get_if<zc_core::events::Report>(&e); r && r->session_id == id)
        n += r->is_final ? 1 : 100;  // a live one would be a fault
    return n;
  }
};

// Each refusal comes before the ones after it, so a recording that fails two checks shows the
// earlier message.
TEST_F(GenerateSummaryTest, RefusalsComeInOrderWithAModel) {
  start_engine();
  EXPECT_EQ(summarize("no-such id"), "no session no-such id");

  // Running, with a transcript and a report: still refused.
  auto running = record(spec({16000, 16}));
  stored({event(running->id(), 1, 0, "Talk while recording")});
  auto& store = *engine_->store();
  ASSERT_TRUE(store.publish_context_report(
      running->id(), store.context_revision(running->id()), engine_->transcript(running->id()),
      "# Live", zc_core::json::Value::array(), false, std::nullopt, std::nullopt));
  EXPECT_EQ(summarize(running->id()), "End the recording before generating a summary");

  const auto silent = recording();
  engine_->store()->set_status(silent, "stopped", std::nullopt);
  EXPECT_EQ(summarize(silent), "Generate a transcript before generating a summary");
  EXPECT_TRUE(fake_->calls().empty());
  stop(running->id());
}

TEST_F(GenerateSummaryTest, WithoutAModelTheTranscriptIsCheckedFirst) {
  llm_ = nullptr;
  start_engine();
  const auto silent = recording();
  EXPECT_EQ(summarize(silent), "Generate a transcript before generating a summary");
  EXPECT_EQ(summarize(transcribed()), "No summary provider API key is configured");
}

TEST_F(GenerateSummaryTest, WritesTheReportRecordsUsageAndAnnouncesItPastTheDailyCap) {
  start_engine([](zc_core::config::Config& c) { c.daily_usd_cap = 1.0; });
  engine_->store()->add_usage(std::nullopt, "other:model", "tokens", 1, 5.0);
  ASSERT_TRUE(engine_->over_budget());
  const auto id = transcribed();
  engine_->store()->set_name(id, "Budget call");
  EventLog log(rt_, *engine_);
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"The budget is 40 dollars."})"));

  EXPECT_EQ(summarize(id), "(no error)");
  const auto report = engine_->store()->report(id);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->is_final);
  EXPECT_NE(report->body.find("The budget is 40 dollars."), std::string::npos) << report->body;
  ASSERT_EQ(fake_->calls().size(), 1u);
  ASSERT_TRUE(fake_->calls()[0].context);
  EXPECT_EQ(fake_->calls()[0].context->recording_id, id);
  EXPECT_EQ(fake_->calls()[0].context->kind, "final_report");
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{" other:model tokens 1",
                                                    id + " fake:fake-model tokens 15"}));
  ASSERT_TRUE(eventually([&] { return report_events(log, id) == 1; }));
}

TEST_F(GenerateSummaryTest, AFailedReportLeavesTheOldOneAndRecordsNothing) {
  start_engine();
  const auto id = transcribed();
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"First version."})"));
  ASSERT_EQ(summarize(id), "(no error)");
  const auto before = engine_->store()->report(id);
  const auto rows = usage_rows();
  EventLog log(rt_, *engine_);

  fake_->fail("model unavailable");
  EXPECT_EQ(summarize(id), "model unavailable");
  EXPECT_EQ(engine_->store()->report(id)->body, before->body);
  EXPECT_EQ(usage_rows(), rows);
  // An event emitted after the failure would show up behind this marker.
  engine_->emit(zc_core::events::Report{"marker", true});
  ASSERT_TRUE(eventually([&] { return report_events(log, "marker") == 1; }));
  EXPECT_EQ(report_events(log, id), 0);
}

// The transcript grows while the model writes: the store keeps the old state, the caller hears
// that its view is stale, and the paid call stays in the ledger.
TEST_F(GenerateSummaryTest, AReportTheStoreDeclinesFailsWithoutAnnouncement) {
  start_engine();
  const auto id = transcribed();
  EventLog log(rt_, *engine_);
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"Written from two events."})"));
  fake_->hold();
  std::string error;
  std::thread caller([&] { error = summarize(id); });
  ASSERT_TRUE(fake_->wait_for_calls(1, 10s));
  stored({event(id, 3, 4000, "A late correction")});
  fake_->release();
  caller.join();

  EXPECT_EQ(error, "Recording context changed. Reload and try again.");
  EXPECT_FALSE(engine_->store()->report(id));
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{id + " fake:fake-model tokens 15"}));
  engine_->emit(zc_core::events::Report{"marker", true});
  ASSERT_TRUE(eventually([&] { return report_events(log, "marker") == 1; }));
  EXPECT_EQ(report_events(log, id), 0);
}

}  // namespace
}  // namespace zc_engine::testing
