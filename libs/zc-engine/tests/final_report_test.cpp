// Final reports: one writer per recording at a time, recordings in parallel, a cancelled waiter
// blocking nobody; and what a finishing live recording does with its loop and its report.
#include <gtest/gtest.h>

#include "insight_fixture.hpp"
#include "road_fixture.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/silent_peer.hpp"

namespace zc_engine::testing {
namespace {

class SummarizeTest : public InsightTest {
 protected:
  SummarizeTest() { start_engine(); }

  // A recording with a short transcript, so that its report asks the model.
  std::string transcribed() {
    const auto id = recording();
    stored({event(id, 1, 0, "We agreed the budget is 40 dollars"),
            event(id, 2, 2000, "Launch moves to week 20")});
    return id;
  }
  // Starts a report; its outcome is ignored.
  zc_runtime::TaskHandle report(const std::string& id) {
    auto run = [engine = engine_, id]() -> boost::asio::awaitable<void> {
      try {
        (void)co_await engine->summarize_session(id, engine->llm(), "en", "Title");
      } catch (const std::exception&) {
      }
    };
    return zc_runtime::spawn(rt_.executor(), std::move(run));
  }
  bool finished(const zc_runtime::TaskHandle& task) {
    return eventually([&] { return task.finished(); });
  }
  void answer_all(int n) {
    for (int i = 0; i < n; ++i) fake_->answer(zc_core::json::Value::object());
  }
};

TEST_F(SummarizeTest, ReportsOfOneRecordingTakeTurnsAndOthersRunAlongside) {
  const auto a = transcribed();
  const auto b = transcribed();
  answer_all(8);
  fake_->hold();
  const auto first = report(a);
  const auto second = report(a);
  const auto other = report(b);
  // The other recording's report reaches the model while the first of `a` is held there.
  ASSERT_TRUE(fake_->wait_for_calls(2, 5s));
  EXPECT_FALSE(fake_->wait_for_calls(3, 300ms));
  std::vector<std::string> asked;
  for (const auto& call : fake_->calls()) asked.push_back(call.context->recording_id);
  std::sort(asked.begin(), asked.end());
  auto expected = std::vector<std::string>{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  for (const auto& call : fake_->calls()) EXPECT_EQ(call.context->kind, "final_report");
  EXPECT_EQ(engine_->report_lock_entries(), 2u);

  fake_->release();
  ASSERT_TRUE(finished(first) && finished(second) && finished(other));
  EXPECT_GE(fake_->calls().size(), 3u);
  EXPECT_EQ(engine_->report_lock_entries(), 0u);
}

TEST_F(SummarizeTest, ACancelledWaiterBlocksNobody) {
  const auto a = transcribed();
  answer_all(8);
  fake_->hold();
  const auto first = report(a);
  ASSERT_TRUE(fake_->wait_for_calls(1, 5s));
  const auto waiter = report(a);
  std::this_thread::sleep_for(100ms);
  waiter.cancel();
  ASSERT_TRUE(finished(waiter));
  fake_->release();
  ASSERT_TRUE(finished(first));
  const auto calls = fake_->calls().size();
  const auto next = report(a);
  ASSERT_TRUE(finished(next));
  EXPECT_GT(fake_->calls().size(), calls);
  EXPECT_EQ(engine_->report_lock_entries(), 0u);
}

// A failed second call of a model path still leaves the first call's usage in the ledger.
TEST_F(SummarizeTest, MissedRecordsUsageWhenItsSecondCallFails) {
  const auto id = recording();
  const auto base = engine_->store()->recording_context(id).back();
  auto second = base;
  second.start_ms = 60000;
  second.overrides.instructions = "Track the budget.";
  engine_->store()->commit_context_edit(id, second, base, engine_->store()->context_revision(id), true);
  stored({event(id, 1, 0, "First phase talk"), event(id, 2, 20 * 60000, "Second phase talk")});
  fake_->answer(zc_core::json::Value::parse(R"({"points":[]})"));
  fake_->fail("model unavailable");
  const auto error = error_of([&] {
    rt_.block_on([&]() -> boost::asio::awaitable<void> { (void)co_await engine_->missed(id, 30); });
  });
  EXPECT_EQ(error, "model unavailable");
  EXPECT_EQ(fake_->calls().size(), 2u);
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{id + " fake:fake-model tokens 15"}));
}

}  // namespace
}  // namespace zc_engine::testing

namespace zc_engine::testing {
namespace {

// A live recording over the transcription peer and the scripted model.
class FinishReportTest : public RoadTest {
 protected:
  FinishReportTest() { llm_ = fake_; }

  void start_capped(double spent) {
    auto config = peer_config();
    config.daily_usd_cap = 1.0;
    start(std::move(config));
    if (spent > 0) engine_->store()->add_usage(std::nullopt, "fake:fake-model", "tokens", 1, spent);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& call : fake_->calls()) out.push_back(call.context ? call.context->kind : "");
    return out;
  }
  bool final_report_announced(const EventLog& log, const std::string& id) const {
    for (const auto& e : log.events()) {
      if (const auto* r = std::get_if<zc_core::events::Report>(&e)) {
        if (r->session_id == id && r->is_final) return true;
      }
    }
    return false;
  }
  std::vector<std::string> usage_rows() {
    return engine_->store()->locked([](zc_store::Connection& conn) {
      std::vector<std::string> rows;
      auto st = conn.prepare("SELECT provider, qty FROM usage_ledger WHERE provider LIKE 'fake:%'");
      while (st.step()) rows.push_back(st.text(0) + " " + std::to_string(static_cast<int>(st.real(1))));
      return rows;
    });
  }

  std::shared_ptr<FakeLlm> fake_ = std::make_shared<FakeLlm>();
};

TEST_F(FinishReportTest, AStoppedLiveRecordingRunsItsLastRoundThenReports) {
  start_capped(0);
  EventLog log(rt_, *engine_);
  fake_->answer(zc_core::json::Value::parse(R"({"ops":[]})"));
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"Three sentences were spoken."})"));
  const auto handle = live_recording_with_script();
  ASSERT_TRUE(handle);
  stop(handle->id());
  ASSERT_TRUE(log.wait_status(handle->id(), "stopped"));

  EXPECT_EQ(kinds(), (std::vector<std::string>{"live_summary", "final_report"}));
  EXPECT_TRUE(final_report_announced(log, handle->id()));
  EXPECT_EQ(log.statuses(handle->id()).back(), "stopped/user");
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{"fake:fake-model 15", "fake:fake-model 15"}));
}

TEST_F(FinishReportTest, AFailedReportIsAnnouncedAndTheRecordingStillStops) {
  start_capped(0);
  EventLog log(rt_, *engine_);
  fake_->answer(zc_core::json::Value::parse(R"({"ops":[]})"));
  fake_->fail("model unavailable");
  const auto handle = live_recording_with_script();
  ASSERT_TRUE(handle);
  stop(handle->id());

  // The event log hears the final status a moment after the recording has stopped.
  ASSERT_TRUE(log.wait_status(handle->id(), "stopped"));
  const auto statuses = log.statuses(handle->id());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "stopping/report_error: model unavailable"),
            statuses.end());
  EXPECT_EQ(statuses.back(), "stopped/user");
  EXPECT_FALSE(final_report_announced(log, handle->id()));
  EXPECT_EQ(engine_->store()->session(handle->id())->status, "stopped");
}

// The model behind a loopback provider, answering live rounds and reports with what a case sets.
class UnusableAnswerTest : public RoadTest {
 protected:
  UnusableAnswerTest() {
    model_.on("POST", "/v1/chat/completions", [this](const zc_test::RecordedRequest& request) {
      const bool round = request.body.find("new_segments") != std::string::npos;
      std::string quoted;
      {
        std::lock_guard lock(mu_);
        zc_core::json::append_string(quoted, round ? round_answer_ : report_answer_);
      }
      return zc_test::Reply::json(
          200, R"({"choices":[{"message":{"role":"assistant","content":)" + quoted +
                   R"(}}],"usage":{"prompt_tokens":50,"completion_tokens":9}})");
    });
    model_.start();
    auto config = zc_core::config::LlmConfig::json_blank();
    config.use = "local";
    config.providers["local"].base_url = model_.base_url() + "/v1";
    config.providers["local"].model = "m";
    llm_ = zc_insight::llm::HttpLlm::from_config(rt_.executor(), config,
                                                 zc_insight::llm::LlmOptions{5s, 10ms});
  }
  ~UnusableAnswerTest() override { model_.stop(); }

  void answer(std::string round, std::string report) {
    std::lock_guard lock(mu_);
    round_answer_ = std::move(round);
    report_answer_ = std::move(report);
  }

  zc_test::HttpServer model_;
  std::mutex mu_;
  std::string round_answer_;
  std::string report_answer_;
};

// Whatever a model answers that is no usable report stores none and is announced as a report
// error; a live round's unusable answer stores no key point and is announced as a model error.
TEST_F(UnusableAnswerTest, NoReportOrKeyPointIsStoredAndTheFailureIsAnnounced) {
  start(peer_config());
  const std::string non_json = "local returned non-JSON output (finish=)";
  const struct {
    const char* name;
    std::string content;
    std::string report_error;
    std::string model_error;
  } cases[] = {
      {"another shape", R"(["We agreed"])",
       "the model's report has the wrong shape: the answer is an array",
       "the model's key points have the wrong shape: the answer is an array"},
      {"nested 500,000 deep", std::string(500'000, '[') + std::string(500'000, ']'), non_json,
       non_json},
      {"empty", "{}", "the model's report is empty",
       "the model's key points have the wrong shape: ops is missing"},
      {"not JSON", "Here is your report: all good.", non_json, non_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.content, c.content);
    EventLog log(rt_, *engine_);
    const auto handle = live_recording_with_script();
    ASSERT_TRUE(handle);
    const auto id = handle->id();
    stop(id);
    ASSERT_TRUE(log.wait_status(id, "stopped"));
    const auto statuses = log.statuses(id);
    EXPECT_NE(
        std::find(statuses.begin(), statuses.end(), "stopping/report_error: " + c.report_error),
        statuses.end());
    const auto model_error = std::find_if(statuses.begin(), statuses.end(), [&](const auto& s) {
      return s.ends_with("/model_error: " + c.model_error);
    });
    EXPECT_NE(model_error, statuses.end());
    EXPECT_EQ(statuses.back(), "stopped/user");
    EXPECT_FALSE(engine_->store()->report(id));
    EXPECT_TRUE(engine_->store()->latest_insights(id, true).empty());
  }
}

// Over the day's cap the loop makes no call, and only a recording whose context has content
// (a prompt or documents) loses its report.
TEST_F(FinishReportTest, OverTheCapOnlyRecordingsWithContextContentLoseTheReport) {
  start_capped(0);
  // Both transcribed while under the cap (over it, live recordings turn to after mode).
  const auto plain = live_recording_with_script();
  const auto configured = live_recording_with_script();
  ASSERT_TRUE(plain && configured);
  const auto base = engine_->store()->recording_context(configured->id()).back();
  auto edited = base;
  edited.prompt.instructions = "Track the budget.";
  edited.overrides.instructions = "Track the budget.";
  engine_->store()->commit_context_edit(configured->id(), edited, base,
                                        engine_->store()->context_revision(configured->id()), true);
  engine_->store()->add_usage(std::nullopt, "fake:fake-model", "tokens", 1, 1.0);
  fake_->answer(zc_core::json::Value::object());

  stop(configured->id());
  EXPECT_TRUE(fake_->calls().empty());
  stop(plain->id());
  EXPECT_EQ(kinds(), std::vector<std::string>{"final_report"});
}

// A loopback provider that takes requests and never answers, and one that answers a live round
// with no key point and a report with one sentence; the engine's model timing shortened.
class HangingModelTest : public RoadTest {
 protected:
  HangingModelTest() {
    silent_.start();
    working_.on("POST", "/v1/chat/completions", [](const zc_test::RecordedRequest& request) {
      const bool round = request.body.find("new_segments") != std::string::npos;
      std::string quoted;
      zc_core::json::append_string(
          quoted, round ? R"({"ops":[]})" : R"({"summary":"Three sentences were spoken."})");
      return zc_test::Reply::json(
          200, R"({"choices":[{"message":{"role":"assistant","content":)" + quoted +
                   R"(}}],"usage":{"prompt_tokens":50,"completion_tokens":9}})");
    });
    working_.start();
    options_.llm.request_timeout = 2s;
  }
  ~HangingModelTest() override { working_.stop(); }

  // The transcription peer's settings with the model of `base_url` as the one provider.
  zc_core::config::Config with_model(const std::string& base_url) const {
    auto config = peer_config();
    config.llm = zc_core::config::LlmConfig::json_blank();
    config.llm.use = "local";
    config.llm.providers["local"].base_url = base_url + "/v1";
    config.llm.providers["local"].model = "m";
    return config;
  }

  zc_test::SilentPeer silent_;
  zc_test::HttpServer working_;
  EngineOptions options_;
};

// The last round and the report share one request time-out: the recording is "stopped" within
// it, the report's failure names the provider's time-out as its client words it, and "Generate
// summary" writes the report once the model answers.
TEST_F(HangingModelTest, AStoppedRecordingEndsWithinOneRequestTimeOutAndItsReportCanBeRetried) {
  start(with_model(silent_.base_url()), options_);
  EventLog log(rt_, *engine_);
  const auto handle = live_recording_with_script();
  ASSERT_TRUE(handle);
  const std::string id = handle->id();

  const auto asked = std::chrono::steady_clock::now();
  handle->offer(session::msg::Stop{"user"});
  ASSERT_TRUE(log.wait_status(id, "stopped", 120s));
  const auto took = std::chrono::steady_clock::now() - asked;
  // One time-out, and time for the rest of the finish.
  EXPECT_LT(took, options_.llm.request_timeout + 5s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  const auto statuses = log.statuses(id);
  const std::string timed_out =
      "report_error: POST " + silent_.base_url() + "/v1/chat/completions: timed out";
  const auto report_error = std::find_if(statuses.begin(), statuses.end(), [&](const auto& s) {
    return s.starts_with("stopping/" + timed_out);
  });
  EXPECT_NE(report_error, statuses.end()) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), "stopped/user");
  EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
  EXPECT_FALSE(engine_->store()->report(id));

  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }));
  engine_->update_config([&](zc_core::config::Config& c) {
    c.llm.providers["local"].base_url = working_.base_url() + "/v1";
  });
  rt_.block_on([&]() -> boost::asio::awaitable<void> { co_await engine_->generate_summary(id); });
  const auto report = engine_->store()->report(id);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->is_final);
  EXPECT_NE(report->body.find("Three sentences were spoken."), std::string::npos) << report->body;
}

}  // namespace
}  // namespace zc_engine::testing
