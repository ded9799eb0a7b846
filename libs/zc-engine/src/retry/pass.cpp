// One pass over the failure queue: which failed ranges get another attempt, and one retry task
// per recording.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::retry {

namespace {

// Automatic passes give up on a range after this many attempts; forced ones still try it.
constexpr std::int64_t kMaxAutomaticAttempts = 7;

bool worth_retrying(const zc_store::AsrFailure& entry, bool local_fallback) {
  if (entry.attempts > kMaxAutomaticAttempts) return false;
  if (!entry.last_error || local_fallback) return true;
  return !zc_asr::is_non_retryable_failure_message(*entry.last_error);
}

// The recording leaves the retry set however its retry ends (error, cancellation), and the task's
// reference to the engine goes on the blocking pool: the engine must not be destroyed on a runtime
// thread.
boost::asio::awaitable<void> retry_task(std::shared_ptr<Engine> engine, std::string id,
                                        std::vector<zc_store::AsrFailure> entries) {
  struct Leave {
    std::shared_ptr<Engine> engine;
    const std::string& id;
    ~Leave() {
      engine->retrying().remove(id);
      boost::asio::post(zc_runtime::current_blocking_pool(), [e = std::move(engine)] {});
    }
  } leave{engine, id};
  co_await retry_session(std::move(entries), std::move(engine), id);
}

}  // namespace

void run_pass_opts(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& id,
                   bool force) {
  if (!force && !engine->status().asr_ready) return;
  // A recording whose retry runs is passed over (its ranges wait for the next pass): its entries
  // are not even copied out of the store, which keeps a pass over a long outage's queue short.
  const auto under_retry = engine->retrying().ids();
  std::vector<zc_store::AsrFailure> entries;
  try {
    entries = engine->store()->archived_asr_failures(
        id, [&](std::string_view session) { return under_retry.contains(session); });
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")->warn("reading asr failures error={}", e.what());
    return;
  }
  const std::string mode = engine->router()->mode();
  const bool local_fallback = mode == "fallback" || mode == "local";
  // The selected entries of each recording, by position: only a recording whose retry starts gets
  // its entries moved into a group of their own. Entries of one recording mostly come in runs.
  // Found by hash, then started in the order of the recordings' ids.
  std::unordered_map<std::string_view, std::vector<std::size_t>> found;
  std::string_view last_id;
  std::vector<std::size_t>* last = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (!force && !worth_retrying(entry, local_fallback)) continue;
    if (!last || entry.session_id != last_id) {
      last_id = entry.session_id;
      last = &found[last_id];
    }
    last->push_back(i);
  }
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> groups(
      std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, positions] : groups) {
    std::string session(key);  // the key views an entry that the group below takes
    if (!engine->retrying().try_add(session)) continue;  // its retry runs; the ranges wait
    std::vector<zc_store::AsrFailure> group;
    group.reserve(positions.size());
    for (const std::size_t i : positions) group.push_back(std::move(entries[i]));
    zc_runtime::spawn(engine->executor(), retry_task(engine, std::move(session), std::move(group)));
  }
}

}  // namespace zc_engine::retry
