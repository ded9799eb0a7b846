// The background retry loop: a pass every interval, a forced one whenever the wake fires.
#include <chrono>
#include <optional>

#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::retry {

namespace {

// The engine is only ever held on the blocking pool: the last reference may go with it, and the
// engine must not be destroyed on a runtime thread.
boost::asio::awaitable<void> loop(std::weak_ptr<Engine> weak,
                                  std::shared_ptr<zc_runtime::Notify> wake) {
  for (;;) {
    auto read_interval = [weak]() -> std::optional<std::chrono::seconds> {
      auto engine = weak.lock();
      if (!engine) return std::nullopt;
      return std::chrono::seconds(engine->config().asr.transport.archive_retry_secs);
    };
    const auto interval = co_await zc_runtime::blocking(std::move(read_interval));
    if (!interval) co_return;
    auto woken_wait = wake->notified();
    const bool woken = co_await zc_runtime::with_timeout(std::move(woken_wait), *interval);
    if (woken) zc_runtime::logger("zc_engine")->debug("retry loop woken");
    auto pass = [weak, woken] {
      auto engine = weak.lock();
      if (engine) run_pass_opts(engine, std::nullopt, woken);
      return engine != nullptr;
    };
    if (!co_await zc_runtime::blocking(std::move(pass))) co_return;
  }
}

}  // namespace

zc_runtime::TaskHandle spawn_loop(std::weak_ptr<Engine> engine,
                                  std::shared_ptr<zc_runtime::Notify> wake) {
  auto executor = engine.lock()->executor();
  return zc_runtime::spawn(executor, loop(std::move(engine), std::move(wake)));
}

}  // namespace zc_engine::retry
