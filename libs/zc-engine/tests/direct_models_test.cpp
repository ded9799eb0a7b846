// The engine's direct model calls: one clip through the router and one chat call, each leaving
// exactly one usage row without a recording, and none when the call fails.
#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "zc_asr/adapter.hpp"
#include "zc_test/fake_llm.hpp"

namespace zc_engine::testing {
namespace {

// Checks what direct calls charge by reading the usage ledger from the store after a call succeeds
// and again after one fails. The rows() helper queries under the store's lock and keeps just the
// entries with a NULL session, so usage tied to a recording cannot affect the assertions. It reads
// through engine_, so a test has to start the engine before calling it.
class DirectModels : public RoadTest {
 protected:
  struct Row {
    std::string provider;
    std::string unit;
    double qty;
    double usd;
  };
  std::vector<Row> rows() {
    return engine_->store()->locked([](zc_store::Connection& conn) {
      std::vector<Row> out;
      auto st = conn.prepare(
          "SELECT provider, unit, qty, usd FROM usage_ledger WHERE session_id IS NULL");
      while (st.step()) out.push_back({st.text(0), st.text(1), st.real(2), st.real(3)});
      return out;
    });
  }
};

TEST_F(DirectModels, TranscribeRecordsMinutesOnlyOnSuccess) {
  start_with_peer();
  const auto& clip = spoken(16000)[0].samples;
  const auto output = rt_.block_on(engine_->transcribe_direct(clip, std::nullopt));
  ASSERT_EQ(output.segments.size(), 1u);
  auto ledger = rows();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].provider, output.adapter);
  EXPECT_EQ(ledger[0].unit, "minutes");
  // Samples at 16 kHz become seconds, then minutes: a clip of 48000 samples would be 3 s, or 0.05
  // minutes.
  EXPECT_DOUBLE_EQ(ledger[0].qty, clip.size() / 16000.0 / 60.0);
  EXPECT_DOUBLE_EQ(ledger[0].usd, ledger[0].qty * output.usd_per_minute);

  peer_.fail_with(402);
  EXPECT_THROW(rt_.block_on(engine_->transcribe_direct(clip, "en")), std::exception);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DirectModels, ChatRecordsTokensOnlyOnSuccess) {
  // No llm_ is set here, unlike in the next test, so the chat call has no provider to use.
  EXPECT_EQ(error_of([&] {
              start();
              rt_.block_on(engine_->chat_direct("s", "u", 10));
            }),
            "no model provider with an API key is configured");
  EXPECT_TRUE(rows().empty());
}

TEST_F(DirectModels, ChatIgnoresTheDailyCap) {
  auto fake = std::make_shared<zc_insight::llm::testing::FakeLlm>();
  llm_ = fake;
  auto config = offline_config();
  config.daily_usd_cap = 0.01;
  start(config);
  // Spends 5.0 against a cap of 0.01 before the chat. This row has no session either, so it counts
  // as ledger[0].
  engine_->store()->add_usage(std::nullopt, "earlier", "tokens", 1, 5.0);
  // Scripts the first call's usage: 3 + 4 tokens give the quantity 7, and "p" and "m" join as
  // "p:m".
  fake->answer(zc_core::json::parse(R"({"ok":1})"), {"p", "m", 3, 4, 0.5});
  fake->fail("down");
  const auto answer = rt_.block_on(engine_->chat_direct("s", "u", 77));
  EXPECT_EQ(answer.value["ok"], 1);
  EXPECT_TRUE(engine_->over_budget());
  EXPECT_EQ(fake->calls().at(0).max_tokens, 77u);
  EXPECT_EQ(error_of([&] { rt_.block_on(engine_->chat_direct("s", "u", 1)); }), "down");
  auto ledger = rows();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[1].provider, "p:m");
  EXPECT_EQ(ledger[1].unit, "tokens");
  EXPECT_DOUBLE_EQ(ledger[1].qty, 7);
  EXPECT_DOUBLE_EQ(ledger[1].usd, 0.5);
}

}  // namespace
}  // namespace zc_engine::testing
