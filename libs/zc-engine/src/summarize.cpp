// The final report of a recording, one writer per recording at a time.
#include <algorithm>

#include "zc_engine/engine.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/report.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

boost::asio::awaitable<std::optional<zc_insight::llm::Usage>> locked_report(
    std::shared_ptr<zc_runtime::AsyncMutex> lock, std::shared_ptr<zc_store::Store> store,
    std::shared_ptr<const zc_insight::llm::Llm> llm, std::string id, std::string output_lang,
    std::string title, bool* published) {
  // A waiter cancelled here owns nothing; the guard frees the lock on every outcome.
  auto guard = co_await lock->lock();
  co_return co_await zc_insight::report(std::move(store), std::move(llm), std::move(id),
                                        std::move(output_lang), std::move(title), published);
}

}  // namespace

boost::asio::awaitable<std::optional<zc_insight::llm::Usage>> Engine::summarize_session(
    std::string id, std::shared_ptr<const zc_insight::llm::Llm> llm, std::string output_lang,
    std::string title, bool* published) {
  std::shared_ptr<zc_runtime::AsyncMutex> lock;
  {
    std::lock_guard guard(report_locks_mu_);
    std::erase_if(report_locks_, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = report_locks_.find(id); it != report_locks_.end()) lock = it->second.lock();
    if (!lock) {
      lock = std::make_shared<zc_runtime::AsyncMutex>();
      report_locks_.insert_or_assign(id, lock);
    }
  }
  std::string context_id = id;
  co_return co_await zc_insight::llm::with_summary_context(
      std::move(context_id), "final_report",
      locked_report(std::move(lock), store_, std::move(llm), std::move(id),
                    std::move(output_lang), std::move(title), published));
}

std::size_t Engine::report_lock_entries() const {
  std::lock_guard guard(report_locks_mu_);
  return static_cast<std::size_t>(std::count_if(report_locks_.begin(), report_locks_.end(),
                                                [](const auto& e) { return !e.second.expired(); }));
}

}  // namespace zc_engine
