// The live insight loop: when rounds run (intervals by context, the word trigger, a context edit,
// the close), how a round cuts its events, what a failing round reports, and when none runs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "insight_fixture.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_engine::testing {
namespace {


TEST(InsightLoopWords, UnspacedScriptsCountHalfTheirCharacters) {
  struct Case {
    std::string text;
    std::uint64_t words;
  } cases[] = {
      {"", 0},
      {"  hello,   world.  ", 2},
      {"don't stop", 2},
      {"tab\tand\nnewline", 3},
      {"数据中心的预算", 3},                   // 7 Han characters
      {"我们讨论了 API 的价格", 5},           // 8 Han characters and one word
      {"これはテストです", 4},                 // Hiragana and Katakana
      {"ภาษาไทย", 3},                           // Thai, written without spaces
      {"Привет мир", 2},                        // Cyrillic is spaced
      {"a\u3000b", 2},                          // ideographic space separates
      {"预算，进度。API（ok）", 3},             // CJK punctuation neither makes nor breaks a word
      {std::string("caf\xC3", 4) + " ok", 2},  // a cut sequence still makes a word
  };
  for (const auto& c : cases) EXPECT_EQ(session::text_words(c.text), c.words) << c.text;

  // Long texts: 400 English words are 400, not half their letters.
  std::string english;
  for (int i = 0; i < 400; ++i) english += "meeting ";
  EXPECT_EQ(session::text_words(english), 400u);
  std::string han;
  for (int i = 0; i < 900; ++i) han += "会";
  EXPECT_EQ(session::text_words(han), 450u);
}

class InsightLoopTest : public InsightTest {
 protected:
  // A loop over recording `id`: the queue that feeds it and its task.
  struct Running {
    zc_runtime::QueueSender<TranscriptBatch> batches;
    zc_runtime::TaskHandle task;
  };
  Running start_loop(const std::string& id) {
    auto [tx, rx] = zc_runtime::unbounded_queue<TranscriptBatch>();
    auto task = zc_runtime::spawn(rt_.executor(), session::insight_loop(id, engine_, std::move(rx)));
    return {std::move(tx), std::move(task)};
  }
  void run_loop(const std::string& id) {
    auto running = start_loop(id);
    tx_.emplace(std::move(running.batches));
    task_ = std::move(running.task);
  }
  void send(TranscriptBatch batch) { ASSERT_EQ(tx_->try_send(std::move(batch)), zc_runtime::TrySendResult::sent); }
  // Closes the queue and waits for the loop's end.
  void close() {
    tx_.reset();
    ASSERT_TRUE(eventually([&] { return task_.finished(); }, 15s));
  }

  // The ids of the new events each call was given, in order.
  std::vector<std::vector<std::string>> calls_new_ids() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fake_->calls()) {
      std::vector<std::string> ids;
      const auto user = nlohmann::json::parse(call.user);
      for (const auto& s : user.at("new_segments")) {
        const auto full = s.at("id").get<std::string>();
        ids.push_back(full.substr(full.find(':') + 1));
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

  static zc_core::json::Value no_ops() { return zc_core::json::Value::parse(R"({"ops":[]})"); }

  std::optional<zc_runtime::QueueSender<TranscriptBatch>> tx_;
  zc_runtime::TaskHandle task_;
};

// One short batch: its round comes after the interval that the context kind sets. The three
// recordings run at once, so their rounds must come shortest interval first; a round never comes
// early. (How late a round may be depends on the machine's load; the order does not, as long as
// load delays a round by less than the second between two intervals.)
TEST_F(InsightLoopTest, TheContextSetsTheInterval) {
  struct Case {
    const char* name;
    LiveSummary prompt;
    double seconds;
    std::string id;
    std::chrono::steady_clock::time_point sent;
  } cases[] = {{"plain", {}, 3, {}, {}},
               {"instructions", with_instructions(), 2, {}, {}},
               {"focus", with_focus(), 1, {}, {}}};
  start_engine();
  std::vector<Running> loops;
  for (auto& c : cases) {
    c.id = recording(c.prompt);
    fake_->answer(no_ops());
  }
  for (auto& c : cases) {
    loops.push_back(start_loop(c.id));
    c.sent = std::chrono::steady_clock::now();
    ASSERT_EQ(loops.back().batches.try_send(stored({event(c.id, 1, 0, "a few words")})),
              zc_runtime::TrySendResult::sent);
  }
  // Arrival times, as the fake model saw the calls.
  std::map<std::string, std::chrono::steady_clock::time_point> arrived;
  ASSERT_TRUE(eventually(
      [&] {
        const auto calls = fake_->calls();
        for (const auto& call : calls)
          if (call.context && !arrived.count(call.context->recording_id))
            arrived[call.context->recording_id] = std::chrono::steady_clock::now();
        return calls.size() >= 3;
      },
      20s));
  std::vector<std::string> order;
  for (const auto& call : fake_->calls()) {
    ASSERT_TRUE(call.context);
    order.push_back(call.context->recording_id);
    EXPECT_EQ(call.context->kind, "live_summary");
  }
  EXPECT_EQ(order, (std::vector<std::string>{cases[2].id, cases[1].id, cases[0].id}));
  for (const auto& c : cases) {
    ASSERT_TRUE(arrived.count(c.id)) << c.name;
    const std::chrono::duration<double> took = arrived[c.id] - c.sent;
    EXPECT_GT(took.count(), c.seconds - 0.3) << c.name;
  }
  // Closing each queue ends its loop.
  std::vector<zc_runtime::TaskHandle> tasks;
  for (auto& loop : loops) tasks.push_back(std::move(loop.task));
  loops.clear();
  for (auto& task : tasks) ASSERT_TRUE(eventually([&] { return task.finished(); }, 15s));
}

TEST_F(InsightLoopTest, FourHundredWordsTriggerARoundAndThreeHundredDoNot) {
  start_engine([](auto& c) { c.summary_tuning.interval_secs = 600; });
  const auto id = recording();
  fake_->answer(no_ops());
  run_loop(id);
  send(stored({event(id, 1, 0, words(150)), event(id, 2, 1000, words(150))}));
  EXPECT_FALSE(fake_->wait_for_calls(1, 1500ms));
  send(stored({event(id, 3, 2000, words(100))}));
  ASSERT_TRUE(fake_->wait_for_calls(1, 30s));
  EXPECT_EQ(calls_new_ids(), (std::vector<std::vector<std::string>>{{"e1", "e2", "e3"}}));
  close();
}

// The close runs a last round over what is pending, in slices of the configured size, in time
// order; every answered slice leaves a usage row.
TEST_F(InsightLoopTest, TheLastRoundWalksThePendingEventsInSlicesInTimeOrder) {
  start_engine([](auto& c) { c.summary_tuning.interval_secs = 600; });
  const auto id = recording();
  for (int i = 0; i < 3; ++i) fake_->answer(no_ops());
  run_loop(id);
  // Two batches, the second earlier in the recording than the first.
  TranscriptBatch late, early;
  for (int i = 0; i < 50; ++i) late.push_back(event(id, 50 + i, 100000 + i * 1000, "later"));
  for (int i = 0; i < 50; ++i) early.push_back(event(id, i, i * 1000, "earlier"));
  send(stored(late));
  send(stored(early));
  close();

  const auto calls = calls_new_ids();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  for (const auto& c : calls) {
    sizes.push_back(c.size());
    all.insert(all.end(), c.begin(), c.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 20}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], "e" + std::to_string(i));
  EXPECT_EQ(usage_rows(), std::vector<std::string>(3, id + " fake:fake-model tokens 15"));
}

TEST_F(InsightLoopTest, AClosedQueueWithNothingPendingEndsWithoutARound) {
  start_engine();
  run_loop(recording());
  close();
  EXPECT_TRUE(fake_->calls().empty());
}

// A model whose n-th call (from 0) stalls for a minute before it reaches the scripted model.
class StallingLlm final : public zc_insight::llm::Llm {
 public:
  StallingLlm(std::shared_ptr<FakeLlm> inner, std::size_t stall) : inner_(std::move(inner)), stall_(stall) {}
  boost::asio::awaitable<zc_insight::llm::Answer> chat_json(std::string system, std::string user,
                                                            std::uint32_t max_tokens) const override {
    if (made_.fetch_add(1) == stall_) co_await zc_runtime::sleep(std::chrono::minutes(1));
    co_return co_await inner_->chat_json(std::move(system), std::move(user), max_tokens);
  }

 private:
  std::shared_ptr<FakeLlm> inner_;
  std::size_t stall_;
  mutable std::atomic<std::size_t> made_{0};
};

// In a configured round a failed slice and one over the time limit each report a model error,
// and the round goes on with the next slice; a failure after a paid call leaves its usage row.
TEST_F(InsightLoopTest, FailedAndTimedOutSlicesReportModelErrorsAndTheRoundGoesOn) {
  llm_ = std::make_shared<StallingLlm>(fake_, 1);
  start_engine([](auto& c) {
    c.summary_tuning.configured_interval_secs = 600;
    c.summary_tuning.batch_segments = 1;
  });
  EventLog events(rt_, *engine_);
  const auto id = recording(with_instructions());
  fake_->fail(std::make_exception_ptr(
      zc_insight::llm::FailureWithUsage("bad answer", {"fake", "fake-model", 7, 3, 0.0})));
  fake_->answer(no_ops());
  run_loop(id);
  send(stored({event(id, 1, 0, "one"), event(id, 2, 1000, "two"), event(id, 3, 2000, "three")}));
  close();

  // The loop has announced both errors, and that the model answered again after them, before it
  // ended; the log has them a moment later.
  ASSERT_TRUE(eventually([&] { return events.statuses(id).size() >= 3; }));
  const auto statuses = events.statuses(id);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "capturing/model_error: bad answer");
  EXPECT_TRUE(statuses[1].starts_with("capturing/model_error: the model did not answer"))
      << statuses[1];
  EXPECT_EQ(statuses[2], "capturing/model_ok");
  EXPECT_EQ(calls_new_ids(), (std::vector<std::vector<std::string>>{{"e1"}, {"e3"}}));
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{id + " fake:fake-model tokens 10",
                                                    id + " fake:fake-model tokens 15"}));
}

TEST_F(InsightLoopTest, AContextEditMakesARoundDueAtOnce) {
  start_engine([](auto& c) {
    c.summary_tuning.interval_secs = 600;
    c.summary_tuning.configured_interval_secs = 600;
  });
  const auto id = recording();
  fake_->answer(no_ops());
  run_loop(id);
  send(stored({event(id, 1, 0, "before the edit")}));
  EXPECT_FALSE(fake_->wait_for_calls(1, 500ms));
  const auto base = engine_->store()->recording_context(id).back();
  auto edited = base;
  edited.start_ms = 500;
  edited.overrides.instructions = "Track the budget.";
  engine_->store()->commit_context_edit(id, edited, base, engine_->store()->context_revision(id),
                                        true);
  send(stored({event(id, 2, 1000, "after the edit")}));
  ASSERT_TRUE(fake_->wait_for_calls(1, 30s));  // far inside the 600 s interval
  close();
}

// Without a model, or with the day's cap reached, batches still raise keyword alerts but no
// round runs, also not at the close.
TEST_F(InsightLoopTest, NoRoundsWithoutAModelOrOverTheCap) {
  for (const bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "over the cap" : "no model");
    if (!capped) llm_ = nullptr;
    else llm_ = fake_;
    start_engine([&](auto& c) { c.daily_usd_cap = 1.0; });
    if (capped) engine_->store()->add_usage(std::nullopt, "fake:fake-model", "tokens", 10, 1.0);
    EventLog events(rt_, *engine_);
    const auto id = recording(with_focus());
    run_loop(id);
    send(stored({event(id, 1, 0, words(450) + " the budget is tight")}));
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : events.events())
        if (std::holds_alternative<zc_core::events::InsightEvent>(e)) return true;
      return false;
    }));
    close();
    EXPECT_TRUE(fake_->calls().empty());
    end_engine();
  }
}

}  // namespace
}  // namespace zc_engine::testing
