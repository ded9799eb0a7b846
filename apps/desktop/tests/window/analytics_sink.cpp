/*
 * Runs a loopback HTTP server that takes the analytics client's posts and keeps their JSON bodies
 * for tests to read. A global test environment builds the shared state before the first test,
 * pointing the process-wide client at that server. Server handlers append under one mutex and
 * signal a condition variable; the query methods scan the same list under that mutex.
 */
#include "analytics_sink.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "harkwell_desktop/telemetry/analytics.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::window_testing {

namespace {

struct SinkState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<nlohmann::json> received;
  zc_test::HttpServer server;
  zc_test::TempDir dir{"zc-window-analytics"};
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
};

// Never destroyed: sends may still be under way while the program ends.
SinkState& sink_state() {
  static SinkState* s = [] {
    auto* state = new SinkState();
    state->server.on("POST", "/capture/", [state](const zc_test::RecordedRequest& r) {
      // With exceptions off, a malformed body becomes a discarded value; it is still stored, and
      // the is_object checks in the readers skip it.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      {
        std::lock_guard lock(state->mu);
        state->received.push_back(std::move(body));
      }
      state->cv.notify_all();
      return zc_test::Reply::json(200, "{}");
    });
    state->server.start();
    state->rt.start();
    ::setenv("HARKWELL_POSTHOG_KEY", "phc_window_tests", 1);
    ::setenv("HARKWELL_POSTHOG_HOST", state->server.base_url().c_str(), 1);
    if (auto analytics = telemetry::Analytics::create("0.0.0", state->dir.path(),
                                                      state->rt.executor()))
      telemetry::ANALYTICS.set(std::move(*analytics));
    return state;
  }();
  return *s;
}

class AnalyticsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { AnalyticsSink::get(); }
};

// Registered during static initialisation, so it is in place before the tests run; GoogleTest owns
// and deletes the environment.
[[maybe_unused]] auto* const kAnalyticsEnvironment =
    ::testing::AddGlobalTestEnvironment(new AnalyticsEnvironment);

}  // namespace

AnalyticsSink& AnalyticsSink::get() {
  static AnalyticsSink sink;
  sink_state();
  return sink;
}

std::vector<nlohmann::json> AnalyticsSink::events(const std::string& event) const {
  auto& s = sink_state();
  std::lock_guard lock(s.mu);
  std::vector<nlohmann::json> out;
  for (const auto& e : s.received)
    if (e.is_object() && e.value("event", "") == event) out.push_back(e);
  return out;
}

bool AnalyticsSink::wait(const std::string& event, std::size_t count,
                         std::chrono::milliseconds cap) const {
  auto& s = sink_state();
  std::unique_lock lock(s.mu);
  // Counts since the process began, not since this call: with two matches already stored, a count
  // of 3 waits for one more. Returns false if the cap passes first.
  return s.cv.wait_for(lock, cap, [&] {
    std::size_t n = 0;
    for (const auto& e : s.received)
      if (e.is_object() && e.value("event", "") == event) ++n;
    return n >= count;
  });
}

}  // namespace harkwell_desktop::window_testing
