// A cancelled wait on any primitive must wake at once and leave the primitive as if it had never
// waited: no parked entry, no message taken, no permit or wake-up swallowed. Each primitive is
// run through the same scenarios, including the narrow one where the wake-up is already on its
// way when the cancellation arrives.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zc_runtime/async_mutex.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_runtime/watch.hpp"

namespace zc_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;
using Wait = std::function<asio::awaitable<void>()>;

// One primitive with a single waiter: how to wait, how many are parked, how to make the wait
// satisfiable, and whether that readiness is still there (nothing was consumed).
struct Subject {
  Wait wait;
  std::function<std::size_t()> parked;
  std::function<void()> make_ready;
  std::function<bool(asio::io_context&)> still_ready;
};

// A second waiter can complete with what one readiness provides (it is not consumed by the
// cancelled waiter).
bool completes_at_once(asio::io_context& ioc, const Wait& wait) {
  bool done = false;
  asio::co_spawn(ioc, wait(), [&](std::exception_ptr e) { done = !e; });
  ioc.restart();
  ioc.poll();
  return done;
}

struct Case {
  std::string name;
  std::function<Subject()> make;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"queue receive", [] {
    auto q = std::make_shared<std::pair<QueueSender<int>, QueueReceiver<int>>>(bounded_queue<int>(4));
    return Subject{
        [q]() -> asio::awaitable<void> { co_await q->second.receive(); },
        [q] { return q->second.parked_waiters(); },
        [q] { ASSERT_EQ(q->first.try_send(42), TrySendResult::sent); },
        [q](asio::io_context&) { return q->second.try_receive() == 42; }};
  }});
  out.push_back({"queue send on a full queue", [] {
    auto q = std::make_shared<std::pair<QueueSender<int>, QueueReceiver<int>>>(bounded_queue<int>(1));
    EXPECT_EQ(q->first.try_send(1), TrySendResult::sent);
    return Subject{
        [q]() -> asio::awaitable<void> { co_await q->first.send(2); },
        [q] { return q->second.parked_waiters(); },
        [q] { ASSERT_EQ(q->second.try_receive(), 1); },
        // The room is still free and the cancelled value was not enqueued.
        [q](asio::io_context&) {
          return q->second.size() == 0 && q->first.try_send(3) == TrySendResult::sent;
        }};
  }});
  out.push_back({"broadcast receive", [] {
    auto tx = std::make_shared<BroadcastSender<int>>(4);
    auto rx = std::make_shared<BroadcastReceiver<int>>(tx->subscribe());
    return Subject{
        [rx]() -> asio::awaitable<void> { co_await rx->receive(); },
        [tx] { return tx->parked_waiters(); },
        [tx] { ASSERT_EQ(tx->send(5), 1u); },
        [rx](asio::io_context&) { return rx->try_receive() == 5; }};
  }});
  out.push_back({"reply slot receive", [] {
    auto slot = std::make_shared<std::pair<OneshotSender<int>, OneshotReceiver<int>>>(oneshot<int>());
    return Subject{
        [slot]() -> asio::awaitable<void> { co_await slot->second.receive(); },
        [slot] { return slot->second.parked_waiters(); },
        [slot] { ASSERT_TRUE(slot->first.send(9)); },
        [slot](asio::io_context&) { return slot->second.try_receive() == 9; }};
  }});
  out.push_back({"semaphore acquire", [] {
    auto sem = std::make_shared<Semaphore>(1);
    auto held = std::make_shared<std::optional<SemaphorePermit>>(sem->try_acquire());
    return Subject{
        [sem]() -> asio::awaitable<void> { co_await sem->acquire(); },
        [sem] { return sem->parked_waiters(); },
        [held] { held->reset(); },
        [sem](asio::io_context&) { return sem->available() == 1; }};
  }});
  out.push_back({"mutex lock", [] {
    auto mu = std::make_shared<AsyncMutex>();
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mu->try_lock());
    return Subject{
        [mu]() -> asio::awaitable<void> { co_await mu->lock(); },
        [mu] { return mu->parked_waiters(); },
        [held] { held->reset(); },
        [mu](asio::io_context&) { return !mu->is_locked(); }};
  }});
  out.push_back({"notify", [] {
    auto n = std::make_shared<Notify>();
    Wait wait = [n]() -> asio::awaitable<void> { co_await n->notified(); };
    return Subject{wait, [n] { return n->parked_waiters(); }, [n] { n->notify_one(); },
                   [wait](asio::io_context& ioc) { return completes_at_once(ioc, wait); }};
  }});
  out.push_back({"watch change", [] {
    auto tx = std::make_shared<WatchSender<int>>(0);
    auto rx = std::make_shared<WatchReceiver<int>>(tx->subscribe());
    return Subject{
        [rx]() -> asio::awaitable<void> { co_await rx->changed(); },
        [rx] { return rx->parked_waiters(); },
        [tx] { tx->send(1); },
        [rx](asio::io_context&) { return rx->has_changed(); }};
  }});
  return out;
}

// Drives one task by hand on a single-threaded io_context so that the order of wake-up and
// cancellation can be chosen.
struct ManualTask {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;

  void start(const Wait& wait) {
    asio::co_spawn(ioc, wait(), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                     done = true;
                     error = e;
                   }));
    run();
  }
  // Makes the wait satisfiable and cancels it in one handler on the io_context: the wake-up is
  // then queued but has not run when the cancellation arrives (emitted inline, as on a strand).
  void ready_then_cancel(const std::function<void()>& ready) {
    asio::post(ioc, [&] {
      ready();
      signal.emit(asio::cancellation_type::terminal);
    });
    run();
  }
  void run() {
    ioc.restart();
    ioc.poll();
  }
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return testing::is_aborted(e);
    } catch (...) {
      return false;
    }
  }
};

TEST(Cancellation, CancelledWhileParkedWakesAndLeavesNothingBehind) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Subject s = c.make();
    ManualTask task;
    task.start(s.wait);
    ASSERT_FALSE(task.done);
    task.signal.emit(asio::cancellation_type::terminal);
    task.run();
    EXPECT_TRUE(task.done);
    EXPECT_TRUE(task.aborted());
    EXPECT_EQ(s.parked(), 0u);
    s.make_ready();
    EXPECT_TRUE(s.still_ready(task.ioc));
  }
}

TEST(Cancellation, CancelledAfterTheWakeUpWasSentTakesNothing) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Subject s = c.make();
    ManualTask task;
    task.start(s.wait);
    ASSERT_FALSE(task.done);
    task.ready_then_cancel(s.make_ready);
    EXPECT_TRUE(task.aborted());
    EXPECT_EQ(s.parked(), 0u);
    EXPECT_TRUE(s.still_ready(task.ioc));
  }
}

TEST_F(RuntimeTest, CancelledByATimerRaceOrATaskHandleLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Subject s = c.make();
    const bool timer_won = rt_.block_on([&]() -> asio::awaitable<bool> {
      auto result = co_await (s.wait() || sleep(10ms));
      co_return result.index() == 1;
    });
    EXPECT_TRUE(timer_won);
    EXPECT_EQ(s.parked(), 0u);

    auto task = rt_.spawn(s.wait);
    ASSERT_TRUE(testing::spin_until([&] { return s.parked() > 0; }));
    task.cancel();
    try {
      rt_.block_on([&]() -> asio::awaitable<void> { co_await task.join(); });
      ADD_FAILURE() << "the task was not cancelled";
    } catch (const boost::system::system_error& e) {
      EXPECT_TRUE(testing::is_aborted(e));
    }
    EXPECT_EQ(s.parked(), 0u);
  }
}

// Two waiters; the one woken alone is cancelled before it runs: its wake-up must go to the other.
TEST(Cancellation, AWakeUpMeantForACancelledWaiterGoesToTheNextOne) {
  struct Pair {
    std::string name;
    std::function<std::pair<Wait, std::function<void()>>()> make;  // wait, make one ready
  };
  std::vector<Pair> pairs = {
      {"semaphore", [] {
         auto sem = std::make_shared<Semaphore>(0);
         return std::pair<Wait, std::function<void()>>{
             [sem]() -> asio::awaitable<void> { co_await sem->acquire(); },
             [sem] { sem->add_permits(1); }};
       }},
      {"mutex", [] {
         auto mu = std::make_shared<AsyncMutex>();
         auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mu->try_lock());
         return std::pair<Wait, std::function<void()>>{
             [mu]() -> asio::awaitable<void> { co_await mu->lock(); }, [held] { held->reset(); }};
       }},
      {"notify", [] {
         auto n = std::make_shared<Notify>();
         return std::pair<Wait, std::function<void()>>{
             [n]() -> asio::awaitable<void> { co_await n->notified(); }, [n] { n->notify_one(); }};
       }},
      {"queue send", [] {
         auto q = std::make_shared<std::pair<QueueSender<int>, QueueReceiver<int>>>(
             bounded_queue<int>(1));
         EXPECT_EQ(q->first.try_send(0), TrySendResult::sent);
         return std::pair<Wait, std::function<void()>>{
             [q]() -> asio::awaitable<void> { co_await q->first.send(1); },
             [q] { EXPECT_EQ(q->second.try_receive(), 0); }};
       }},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    auto [wait, ready] = p.make();
    ManualTask first;
    first.start(wait);
    // The second waiter runs on the same io_context so one poll drives both.
    bool second_done = false;
    asio::co_spawn(first.ioc, wait(), [&](std::exception_ptr e) { second_done = !e; });
    first.run();
    ASSERT_FALSE(first.done);
    ASSERT_FALSE(second_done);
    first.ready_then_cancel(ready);
    EXPECT_TRUE(first.aborted());
    EXPECT_TRUE(second_done);
  }
}

}  // namespace
}  // namespace zc_runtime
