#pragma once
// What the model client tests share: a runtime of two threads, a loopback peer that answers from
// a script (one reply per request, the last one repeating) and notes when each request arrived,
// and a capture of every log line at trace level.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/error_text.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_insight::llm::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zc_test::error_text;

class PeerTest : public ::testing::Test {
 protected:
  PeerTest()
      : rt_(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        log_(std::make_unique<zc_test::LogCapture>()) {
    rt_.start();
    server_.start();
  }
  ~PeerTest() override {
    log_.reset();
    server_.stop();
    rt_.stop();
  }

  // Runs a task (an awaitable, or a function returning one) on the runtime and waits for it.
  template <typename Task>
  auto run(Task task) {
    return rt_.block_on(std::move(task));
  }

  // Serves `path` from `replies`, one per request, the last one repeating.
  void script(std::string path, std::vector<zc_test::Reply> replies) {
    auto state = std::make_shared<Script>();
    state->replies = std::move(replies);
    script_ = state;
    server_.on("*", std::move(path), [state](const zc_test::RecordedRequest&) {
      std::lock_guard lock(state->mu);
      state->arrivals.push_back(Clock::now());
      const std::size_t i = std::min(state->next++, state->replies.size() - 1);
      return state->replies[i];
    });
  }

  // The gaps between the scripted requests' arrivals.
  std::vector<std::chrono::milliseconds> gaps() {
    std::lock_guard lock(script_->mu);
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t i = 1; i < script_->arrivals.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          script_->arrivals[i] - script_->arrivals[i - 1]));
    return out;
  }

  struct Script {
    std::mutex mu;
    std::vector<zc_test::Reply> replies;
    std::size_t next = 0;
    std::vector<Clock::time_point> arrivals;
  };

  zc_runtime::Runtime rt_;
  zc_test::HttpServer server_;
  std::shared_ptr<Script> script_;
  std::unique_ptr<zc_test::LogCapture> log_;
};

// A reply that closes the connection without answering.
inline zc_test::Reply dropped() {
  zc_test::Reply r;
  r.drop = zc_test::Drop::BeforeResponse;
  return r;
}

// A loopback base URL on which nothing listens any more.
inline std::string refusing_base() {
  zc_test::HttpServer gone;
  gone.start();
  std::string base = gone.base_url();
  gone.stop();
  return base;
}

}  // namespace zc_insight::llm::testing
