/*
 * Prepares engines, finished recordings and failure entries for the retry tests, and polls for
 * their outcome. A finished recording goes through the live path of feed and stop, so its archive
 * is written by the engine itself. The waiting helpers return false on a timeout instead of
 * failing, so callers must check the result.
 */
#include "retry_fixture.hpp"

#include <algorithm>

namespace zc_engine::testing {

zc_core::config::Config RetryTest::retry_config(std::uint64_t archive_retry_secs) const {
  auto c = peer_config();
  c.asr.transport.archive_retry_secs = archive_retry_secs;
  return c;
}

void RetryTest::start_quiet() { start(retry_config()); }

std::string RetryTest::finished_recording(const std::vector<float>& samples,
                                          zc_core::SummaryMode mode) {
  auto handle = recording(mode);
  // The id is copied first because the handle is given up before the stop, which needs only the
  // id.
  const auto id = handle->id();
  feed(*handle, samples);
  handle.reset();
  stop(id);
  return id;
}

void RetryTest::add_failure(const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
                            const std::string& pass, const std::string& error, int attempts) {
  for (int i = 0; i < attempts; ++i)
    engine_->store()->add_asr_failure(id, start_ms, end_ms, pass, error);
}

std::vector<zc_store::AsrFailure> RetryTest::failures(const std::string& id) const {
  return engine_->store()->failure_ranges(id, false);
}

bool RetryTest::saw_status(const EventLog& log, const std::string& id,
                           const std::string& status) {
  return eventually([&] {
    const auto s = log.statuses(id);
    return std::find(s.begin(), s.end(), status) != s.end();
  });
}

bool RetryTest::retry_done(const std::string& id) {
  return eventually([&] { return !engine_->retrying().contains(id); }, 20s);
}

}  // namespace zc_engine::testing
