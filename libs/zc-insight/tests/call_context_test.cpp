/*
 * Checks that the call context and the deadline belong to a computation and not to the thread it
 * runs on. Coroutines read CALL_CTX before, inside and after the wrappers, collect what they saw
 * in order, and hand it out through block_on for comparison on the test's thread. The fixture
 * starts a new runtime for a test, with two workers, so a coroutine may resume on another thread
 * than the one it left.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zc_insight/llm/call_context.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_insight::llm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Seen = std::optional<CallContext>;

class CallContextTest : public ::testing::Test {
 protected:
  CallContextTest() : rt_(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}) {
    rt_.start();
  }
  zc_runtime::Runtime rt_;
};

// Reads from one coroutine further down, so a match shows that awaited children inherit the
// context.
asio::awaitable<Seen> read_context() {
  co_return co_await CALL_CTX.get();
}

TEST_F(CallContextTest, FollowsTheComputationAcrossWaitsAndThreads) {
  auto seen = rt_.block_on([]() -> asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> out;
    out.push_back(co_await CALL_CTX.get());
    auto inner = []() -> asio::awaitable<std::vector<Seen>> {
      std::vector<Seen> in;
      in.push_back(co_await read_context());
      co_await zc_runtime::sleep(2ms);
      in.push_back(co_await read_context());
      // The pool's thread runs the work; the computation resumes elsewhere, context kept.
      co_await zc_runtime::blocking([] { std::this_thread::sleep_for(1ms); });
      in.push_back(co_await read_context());
      auto limited = co_await zc_runtime::with_timeout(read_context(), 1s);
      // A timeout would put "?" in the list, which matches no expected entry and fails the
      // comparison.
      in.push_back(limited.value_or(Seen{CallContext{"?", "?"}}));
      co_return in;
    };
    auto in = co_await with_summary_context("rec-1", "final_report", inner());
    out.insert(out.end(), in.begin(), in.end());
    out.push_back(co_await CALL_CTX.get());
    co_return out;
  });
  const Seen ctx = CallContext{"rec-1", "final_report"};
  // None before the wrapper; then the context at the start, after the sleep, after the pool work
  // and under the timeout; none again once the wrapper has finished.
  EXPECT_EQ(seen, (std::vector<Seen>{std::nullopt, ctx, ctx, ctx, ctx, std::nullopt}));
}

TEST_F(CallContextTest, InnerReplacesOuterForItsOwnComputationOnly) {
  auto seen = rt_.block_on([]() -> asio::awaitable<std::vector<Seen>> {
    auto outer = []() -> asio::awaitable<std::vector<Seen>> {
      std::vector<Seen> out;
      out.push_back(co_await read_context());
      out.push_back(co_await with_summary_context("rec-2", "live_summary", read_context()));
      out.push_back(co_await read_context());
      co_return out;
    };
    co_return co_await with_summary_context("rec-1", "final_report", outer());
  });
  EXPECT_EQ(seen, (std::vector<Seen>{CallContext{"rec-1", "final_report"},
                                     CallContext{"rec-2", "live_summary"},
                                     CallContext{"rec-1", "final_report"}}));
}

// A deadline keeps the context it is set in and stays through an inner context; of two deadlines
// the earlier holds.
TEST_F(CallContextTest, ADeadlineKeepsTheContextAndTheEarlierDeadlineHolds) {
  using Pair = std::pair<Seen, std::optional<CallDeadline>>;
  const auto soon = std::chrono::steady_clock::now() + 1h;
  const auto later = soon + 1h;
  auto read_both = []() -> asio::awaitable<Pair> {
    auto context = co_await CALL_CTX.get();
    auto deadline = co_await CALL_DEADLINE.get();
    co_return Pair{context, deadline};
  };
  auto seen = rt_.block_on([&]() -> asio::awaitable<std::vector<Pair>> {
    std::vector<Pair> out;
    out.push_back(co_await read_both());
    out.push_back(co_await with_deadline(soon, read_both()));
    auto outer = [&]() -> asio::awaitable<std::vector<Pair>> {
      std::vector<Pair> in;
      in.push_back(co_await read_both());
      in.push_back(co_await with_summary_context("rec-2", "live_summary", read_both()));
      // Asks for two hours inside a limit of one hour; the read must still give the one-hour
      // value.
      in.push_back(co_await with_deadline(later, read_both()));
      co_return in;
    };
    // Nothing in outer() runs until the wrapped awaitable is awaited on the next line. The
    // deadline therefore ends up inside the rec-1 context and must leave that context visible.
    auto limited = with_deadline(soon, outer());
    auto in = co_await with_summary_context("rec-1", "final_report", std::move(limited));
    out.insert(out.end(), in.begin(), in.end());
    co_return out;
  });
  const Seen first = CallContext{"rec-1", "final_report"};
  EXPECT_EQ(seen, (std::vector<Pair>{{std::nullopt, std::nullopt},
                                     {std::nullopt, soon},
                                     {first, soon},
                                     {CallContext{"rec-2", "live_summary"}, soon},
                                     {first, soon}}));
}

TEST_F(CallContextTest, SpawnedTasksAndPoolWorkDoNotSeeIt) {
  auto seen = rt_.block_on([]() -> asio::awaitable<std::vector<Seen>> {
    auto body = []() -> asio::awaitable<std::vector<Seen>> {
      std::vector<Seen> out;
      const auto ex = co_await asio::this_coro::executor;
      // A task spawned from inside, on this very executor.
      auto spawned = std::make_shared<Seen>(CallContext{"?", "?"});
      // The placeholder differs from an empty context, so a task that did not write its result
      // would fail the comparison. join() must come before the read of *spawned, which the task
      // writes.
      auto task = zc_runtime::spawn(
          ex, [spawned]() -> asio::awaitable<void> { *spawned = co_await CALL_CTX.get(); });
      co_await task.join();
      out.push_back(*spawned);
      // A coroutine run on the blocking pool.
      auto& pool = zc_runtime::current_blocking_pool();
      // co_spawn starts a separate chain of coroutines on the pool, so the context of the awaiting
      // one does not reach it.
      out.push_back(co_await asio::co_spawn(pool, read_context(), asio::use_awaitable));
      out.push_back(co_await read_context());
      co_return out;
    };
    co_return co_await with_summary_context("rec-1", "live_summary", body());
  });
  EXPECT_EQ(seen,
            (std::vector<Seen>{std::nullopt, std::nullopt, CallContext{"rec-1", "live_summary"}}));
}

TEST_F(CallContextTest, ConcurrentComputationsKeepTheirOwnContext) {
  std::vector<zc_runtime::TaskHandle> tasks;
  std::vector<std::shared_ptr<std::vector<Seen>>> seen;
  // Eight tasks share two workers and sleep between reads, so their turns can interleave on the
  // same threads. A context kept per thread could show one task the name of another.
  for (int i = 0; i < 8; ++i) {
    auto out = std::make_shared<std::vector<Seen>>();
    seen.push_back(out);
    tasks.push_back(rt_.spawn([i, out]() -> asio::awaitable<void> {
      // The closure holds `out` and the coroutine reads it from there, so `body` has to stay alive
      // until the await below is done.
      auto body = [out]() -> asio::awaitable<void> {
        for (int k = 0; k < 5; ++k) {
          co_await zc_runtime::sleep(1ms);
          out->push_back(co_await read_context());
        }
      };
      co_await with_summary_context("rec-" + std::to_string(i), "live_summary", body());
    }));
  }
  rt_.block_on([&]() -> asio::awaitable<void> {
    // After the joins no task writes any more, and a single task wrote each vector, so the checks
    // need no lock.
    for (auto& t : tasks) co_await t.join();
  });
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(*seen[i],
              std::vector<Seen>(5, CallContext{"rec-" + std::to_string(i), "live_summary"}));
}

TEST_F(CallContextTest, PassesResultsAndFailuresThrough) {
  auto value = rt_.block_on([]() -> asio::awaitable<int> {
    auto forty_two = []() -> asio::awaitable<int> { co_return 42; };
    co_return co_await with_summary_context("r", "live_summary", forty_two());
  });
  EXPECT_EQ(value, 42);
  EXPECT_THROW(rt_.block_on([]() -> asio::awaitable<void> {
    // The unreachable co_return makes this lambda a coroutine, so the error is thrown when the
    // wrapper awaits it, not when fail() is called.
    auto fail = []() -> asio::awaitable<void> {
      throw zc_core::Error("inner failure");
      co_return;
    };
    co_await with_summary_context("r", "live_summary", fail());
  }),
               zc_core::Error);
}

}  // namespace
}  // namespace zc_insight::llm
