// The model steps of finishing a recording: the insight loop of an after-mode pass, stale
// insights demoted, the loop's last round awaited, and the final report.
#include "../final_report.hpp"
#include "task.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

boost::asio::awaitable<void> SessionTask::start_after_insights() {
  if (jobs->has_insight_queue()) co_return;
  auto read_captions = [store = engine->store(), id = id] {
    TranscriptBatch captions;
    try {
      for (auto& event : store->transcript(id)) {
        if (event.engine.starts_with("caption:")) captions.push_back(std::move(event));
      }
    } catch (const std::exception&) {
    }
    return captions;
  };
  start_insight_loop(co_await zc_runtime::blocking(std::move(read_captions)));
}

boost::asio::awaitable<void> SessionTask::demote_stale_insights() {
  try {
    (void)co_await zc_insight::demote_stale(engine->store(), id);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> SessionTask::end_insight_loop() {
  jobs->close_insight_queue();
  if (!insight_task) co_return;
  // A round that began before the limit does not know it: past the limit (and the time a client
  // is given to report its own time-out) the loop is abandoned.
  const auto at = model_deadline->at().value_or(ModelDeadline::Clock::now());
  const auto left = at - ModelDeadline::Clock::now() + ModelDeadline::kGrace;
  bool ended = true;
  try {
    ended = co_await zc_runtime::with_timeout(insight_task.join(), left);
  } catch (const std::exception&) {
  }
  if (ended) co_return;
  zc_runtime::logger("zc_engine")->warn("insight loop abandoned at the model limit session={}", id);
  insight_task.cancel();
  try {
    co_await insight_task.join();
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> SessionTask::final_report() {
  if (auto error = co_await write_final_report(engine, id, title, true, model_deadline)) {
    zc_runtime::logger("zc_engine")->warn("report failed session={} error={}", id, *error);
    // The failed report is announced as one more "stopping" event; the store keeps its status.
    emit_status("stopping", "report_error: " + *error);
  }
}

}  // namespace zc_engine::session
