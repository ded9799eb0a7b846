#pragma once
// What the retry tests share: an engine over the transcription peer whose retry loop stays out of
// the way unless a test asks for it, finished recordings with an archive, and the failure queue.
#include <cstdint>
#include <string>
#include <vector>

#include "road_fixture.hpp"
#include "zc_engine/retry/retry.hpp"

namespace zc_engine::testing {

class RetryTest : public RoadTest {
 protected:
  // The peer's settings with the loop's interval.
  zc_core::config::Config retry_config(std::uint64_t archive_retry_secs = 3600) const;
  // Starts the engine over the peer with a loop that (almost) never runs by itself.
  void start_quiet();

  // A recording fed with `samples` (16 kHz) and stopped, so that its archive is complete.
  std::string finished_recording(const std::vector<float>& samples,
                                 zc_core::SummaryMode mode = zc_core::SummaryMode::kOff);
  // Adds a failure entry `attempts` times (each call counts one attempt).
  void add_failure(const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
                   const std::string& pass, const std::string& error, int attempts = 1);
  std::vector<zc_store::AsrFailure> failures(const std::string& id) const;
  // Waits until the log holds the recording's status event "status/detail".
  static bool saw_status(const EventLog& log, const std::string& id, const std::string& status);
  // Waits until no retry of the recording runs.
  bool retry_done(const std::string& id);
};

}  // namespace zc_engine::testing
