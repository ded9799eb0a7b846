#pragma once
// Transcription retry from the archive: the background loop, the pass that picks the failed ranges
// worth another attempt, and the retry of one recording's ranges. Free functions over a shared
// engine; safe to call from any thread. Retrying is the engine's set of recordings whose retry
// runs now, thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_runtime/notify.hpp"
#include "zc_runtime/task.hpp"
#include "zc_store/failures.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::retry {

// Recordings under retry, so that one is never retried twice at the same time.
class Retrying {
 public:
  // Adds `id`; false when it is in the set already.
  bool try_add(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  // The recordings in the set now.
  std::set<std::string, std::less<>> ids() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// Starts the loop that runs a pass every asr.transport.archive_retry_secs, or at once (forced)
// when `wake` fires; it always waits before its first pass. The loop holds the engine weakly and
// ends at its next wake-up after the engine is gone.
zc_runtime::TaskHandle spawn_loop(std::weak_ptr<Engine> engine,
                                  std::shared_ptr<zc_runtime::Notify> wake);

// One pass over the archived failure queue (of `id`, or of every recording): without `force` it
// does nothing while no transcription route is ready, and leaves out ranges tried 8 times or
// more and ranges whose last error cannot heal unless the route can fall back to a local model.
// Starts one retry task per recording not already under retry; does not wait for them. Never
// fails (an unreadable queue is logged). Blocking (reads the store).
void run_pass_opts(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& id,
                   bool force);

// Reads each entry's range from the archive, transcribes it again on the backfill pass and stores
// it with the entry's pass; a transcribed entry leaves the failure queue, a failed one counts one
// more attempt. Entries not fully archived yet stay queued. When nothing retryable is left it
// announces "asr_recovered" and, for a finished recording, clusters its speakers again. Never
// fails.
boost::asio::awaitable<void> retry_session(std::vector<zc_store::AsrFailure> entries,
                                           std::shared_ptr<Engine> engine, std::string id);

}  // namespace zc_engine::retry
