/*
 * Runs the scripted chat model on a real runtime and checks that answers and failures come out in
 * the order queued, that calls are recorded with their arguments, and that a held call waits for
 * its release.
 */
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_insight::llm::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FakeLlm, AnswersInOrderRecordsCallsAndHoldsOnRequest) {
  zc_runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  rt.start();
  auto llm = std::make_shared<FakeLlm>();
  llm->answer(zc_core::json::Value{{"n", 1}});
  llm->fail("model down");
  llm->answer(zc_core::json::Value{{"n", 3}}, Usage{"p", "m", 1, 2, 0.5});

  auto first = rt.block_on([llm]() -> asio::awaitable<Answer> {
    // The call is created before it gets its context, yet the context is recorded, as the check on
    // calls[0] shows.
    auto call = llm->chat_json("sys", "usr", 64);
    co_return co_await with_summary_context("rec-1", "final_report", std::move(call));
  });
  EXPECT_EQ(first.value["n"], 1);
  EXPECT_THROW(rt.block_on(llm->chat_json("s", "u", 1)), zc_core::Error);

  // A held call waits until released; the test sees it arrive first.
  llm->hold();
  auto held = rt.spawn([llm]() -> asio::awaitable<void> {
    auto a = co_await llm->chat_json("s", "u", 2);
    if (a.usage != Usage{"p", "m", 1, 2, 0.5}) throw zc_core::Error("wrong answer");
  });
  // The count includes the failed second call, so the held one is the third.
  ASSERT_TRUE(llm->wait_for_calls(3, 30s));
  // Gives a call that wrongly ignores the hold time to finish before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(held.finished());
  llm->release();
  rt.block_on(held.join());

  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].system, "sys");
  EXPECT_EQ(calls[0].user, "usr");
  EXPECT_EQ(calls[0].max_tokens, 64u);
  EXPECT_EQ(calls[0].context, (CallContext{"rec-1", "final_report"}));
  EXPECT_FALSE(calls[1].context);
  EXPECT_THROW(rt.block_on(llm->chat_json("s", "u", 1)), zc_core::Error);  // script used up
}

}  // namespace
}  // namespace zc_insight::llm::testing
