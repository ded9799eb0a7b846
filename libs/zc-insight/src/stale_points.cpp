// Demoting insights whose cited transcript is gone, at the end of a recording.
#include <algorithm>
#include <unordered_set>

#include "request_parts.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_store/store.hpp"

// GCC 12 reports a false mismatch on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_insight {

boost::asio::awaitable<std::vector<zc_core::Insight>> demote_stale(
    std::shared_ptr<zc_store::Store> store, std::string recording_id) {
  auto demote = [&store, &recording_id] {
    std::unordered_set<std::string> current;
    for (auto& e : store->transcript(recording_id)) current.insert(std::move(e.id));
    std::vector<zc_core::Insight> demoted;
    for (const auto& insight : store->latest_insights(recording_id, false)) {
      const bool stale = std::any_of(insight.evidence.begin(), insight.evidence.end(),
                                     [&](const auto& e) { return !current.count(e.event_id); });
      if (insight.state == "tentative" || !stale) continue;
      zc_core::Insight next = detail::next_revision(insight, "tentative");
      store->insert_insight(next);
      demoted.push_back(std::move(next));
    }
    return demoted;
  };
  co_return co_await zc_runtime::blocking(std::move(demote));
}

}  // namespace zc_insight
