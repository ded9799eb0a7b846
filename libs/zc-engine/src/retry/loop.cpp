// The background retry loop: a pass every interval, a forced one whenever the wake fires.
#include <chrono>

#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::retry {

namespace {

boost::asio::awaitable<void> loop(std::weak_ptr<Engine> weak,
                                  std::shared_ptr<zc_runtime::Notify> wake) {
  for (;;) {
    std::chrono::seconds interval{};
    {
      auto engine = weak.lock();
      if (!engine) co_return;
      interval = std::chrono::seconds(engine->config().asr.transport.archive_retry_secs);
    }
    auto woken_wait = wake->notified();
    const bool woken = co_await zc_runtime::with_timeout(std::move(woken_wait), interval);
    auto engine = weak.lock();
    if (!engine) co_return;
    // The pass reads the store: it belongs on the blocking pool, not on a runtime thread.
    auto pass = [engine, woken] { run_pass_opts(engine, std::nullopt, woken); };
    co_await zc_runtime::blocking(std::move(pass));
  }
}

}  // namespace

zc_runtime::TaskHandle spawn_loop(std::weak_ptr<Engine> engine,
                                  std::shared_ptr<zc_runtime::Notify> wake) {
  auto executor = engine.lock()->executor();
  return zc_runtime::spawn(executor, loop(std::move(engine), std::move(wake)));
}

}  // namespace zc_engine::retry
