#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_asr/routing_asr.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/timer.hpp"

namespace {

using namespace zc_asr;
using namespace std::chrono_literals;
using routing::RoutingAsr;
using zc_core::config::AsrTransport;

enum class Answer { ok, quota, refused, upstream_503, unauthorized, hang };

// An online adapter that answers from a script (then with its default answer), counting single
// attempts and full transcriptions (those with the adapter's own retries) separately.
class ScriptedAsr final : public AsrAdapter {
 public:
  explicit ScriptedAsr(std::string id, Answer otherwise = Answer::ok)
      : id_(std::move(id)), otherwise_(otherwise) {}
  std::string id() const override { return id_; }
  double usd_per_minute() const override { return 0.006; }

  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override {
    ++full_;
    co_return co_await answer(audio, std::move(lang));
  }
  Task<std::vector<AsrSegment>> transcribe_once(std::span<const float> audio,
                                                std::optional<std::string> lang) override {
    {
      std::lock_guard lock(mu_);
      ++once_;
    }
    attempted_.notify_all();
    co_return co_await answer(audio, std::move(lang));
  }

  void script(std::initializer_list<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), answers);
  }
  int once() const { return once_; }
  int full() const { return full_; }
  // Waits until `n` single attempts have been made; false after 30 seconds.
  bool wait_once(int n) const {
    std::unique_lock lock(mu_);
    return attempted_.wait_for(lock, 30s, [&] { return once_ >= n; });
  }

 private:
  Task<std::vector<AsrSegment>> answer(std::span<const float>, std::optional<std::string>) {
    Answer a = otherwise_;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
    }
    switch (a) {
      case Answer::ok:
        break;
      case Answer::quota:
        throw QuotaExceeded();
      case Answer::refused:
        throw zc_net::HttpError(zc_net::HttpErrorKind::ConnectFailed, "connection refused");
      case Answer::upstream_503:
        // Wrapped, as an adapter may report it: the router looks through the chain.
        try {
          throw RetryableUpstreamError(503, "busy");
        } catch (...) {
          std::throw_with_nested(zc_core::Error("transcription failed"));
        }
        break;
      case Answer::unauthorized:
        throw NonRetryableAsrError("ASR service HTTP 401 Unauthorized");
      case Answer::hang:
        co_await zc_runtime::sleep(1h);
        break;
    }
    co_return std::vector<AsrSegment>{AsrSegment{"online words", 0, 500, {}}};
  }

  std::string id_;
  Answer otherwise_;
  mutable std::mutex mu_;
  mutable std::condition_variable attempted_;
  std::deque<Answer> script_;
  std::atomic<int> once_{0};
  std::atomic<int> full_{0};
};

AsrTransport transport(std::vector<std::uint64_t> retries, std::uint64_t probe = 1,
                       std::uint64_t quota_probe = 1) {
  AsrTransport t;
  t.fallback_retries_secs = std::move(retries);
  t.probe_secs = probe;
  t.quota_probe_secs = quota_probe;
  return t;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : runtime_(zc_runtime::RuntimeOptions{2, 2}) { runtime_.start(); }
  ~RouterTest() override { runtime_.stop(); }

  AsrOutput route(RoutingAsr& router) {
    return runtime_.block_on(router.transcribe_output(chunk_, std::nullopt));
  }
  // The message a routed chunk fails with, or "" when it succeeds.
  std::string failure(RoutingAsr& router) {
    try {
      route(router);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::future<AsrOutput> route_in_background(std::shared_ptr<RoutingAsr> router) {
    auto task = [](std::shared_ptr<RoutingAsr> r, std::span<const float> audio) -> Task<AsrOutput> {
      co_return co_await r->transcribe_output(audio, std::nullopt);
    };
    return boost::asio::co_spawn(runtime_.executor(), task(std::move(router), chunk_),
                                 boost::asio::use_future);
  }

  zc_runtime::Runtime runtime_;
  std::vector<float> chunk_ = std::vector<float>(16000, 0.1f);
  std::shared_ptr<FakeAsr> local_ = std::make_shared<FakeAsr>();
};

TEST_F(RouterTest, ModesWithoutAnOnlineRoute) {
  auto router = RoutingAsr::with_transport(nullptr, AsrTransport{});
  EXPECT_EQ(router->mode(), "unavailable");
  EXPECT_EQ(router->id(), "unconfigured");
  EXPECT_EQ(failure(*router), "No local transcription model is ready");
  EXPECT_FALSE(router->last_request_failed());
  EXPECT_TRUE(is_non_retryable_failure_message(failure(*router)));

  router->set_local(local_);
  EXPECT_EQ(router->mode(), "local");
  EXPECT_EQ(router->id(), "fake");
  EXPECT_EQ(router->usd_per_minute(), 0.0);
  EXPECT_EQ(router->preview_adapter(), nullptr);
  EXPECT_EQ(route(*router).adapter, "fake");
  EXPECT_EQ(router->local(), local_);
}

TEST_F(RouterTest, OnlineRouteWithLocalPreview) {
  auto online = std::make_shared<ScriptedAsr>("online");
  auto router = RoutingAsr::with_transport(online, transport({}));
  EXPECT_EQ(router->mode(), "online");
  EXPECT_EQ(router->preview_adapter(), nullptr);
  router->set_local(local_);
  EXPECT_EQ(router->mode(), "online");
  EXPECT_EQ(router->preview_adapter(), local_);
  EXPECT_EQ(router->id(), "online");
  EXPECT_DOUBLE_EQ(router->usd_per_minute(), 0.006);

  const auto out = route(*router);
  EXPECT_EQ(out.adapter, "online");
  EXPECT_DOUBLE_EQ(out.usd_per_minute, 0.006);
  EXPECT_EQ(online->once(), 1);  // one attempt: the router does the falling back
  EXPECT_EQ(online->full(), 0);
  auto segments = runtime_.block_on(router->transcribe(chunk_, std::nullopt));
  EXPECT_EQ(segments.at(0).text, "online words");
}

TEST_F(RouterTest, QuotaFallsBackThenProbesOnline) {
  auto online = std::make_shared<ScriptedAsr>("online");
  auto router = RoutingAsr::with_transport(online, transport({1, 2, 4}, 16, 1));
  router->set_local(local_);
  online->script({Answer::quota});

  EXPECT_EQ(route(*router).adapter, "fake");
  EXPECT_EQ(online->once(), 1);  // no retries after 402
  EXPECT_TRUE(router->quota_exhausted());
  EXPECT_FALSE(router->last_request_failed());
  EXPECT_EQ(router->mode(), "fallback");
  EXPECT_EQ(router->fallback_reason(), "quota");
  EXPECT_EQ(router->id(), "fake");
  EXPECT_EQ(router->preview_adapter(), nullptr);

  // Within the quota pause chunks stay local without asking online.
  EXPECT_EQ(route(*router).adapter, "fake");
  EXPECT_EQ(online->once(), 1);

  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(router->mode(), "fallback");  // pending until a probe clears it
  EXPECT_EQ(route(*router).adapter, "online");  // the probe
  EXPECT_EQ(online->once(), 2);
  EXPECT_FALSE(router->quota_exhausted());
  EXPECT_EQ(router->mode(), "online");
  EXPECT_EQ(router->fallback_reason(), std::nullopt);
  EXPECT_EQ(router->id(), "online");
}

TEST_F(RouterTest, QuotaWithoutLocalIsReturnedWithoutDeferral) {
  auto online = std::make_shared<ScriptedAsr>("online", Answer::quota);
  auto router = RoutingAsr::with_transport(online, transport({1}));
  EXPECT_THROW(route(*router), QuotaExceeded);
  EXPECT_TRUE(router->quota_exhausted());
  EXPECT_TRUE(router->last_request_failed());
  EXPECT_EQ(router->mode(), "online");
  EXPECT_THROW(route(*router), QuotaExceeded);
  EXPECT_EQ(online->full(), 2);  // the adapter's own retries, every chunk online
  EXPECT_EQ(online->once(), 0);
}

TEST_F(RouterTest, NetworkFailureRetriesThenFallsBackAndProbes) {
  auto online = std::make_shared<ScriptedAsr>("online");
  auto router = RoutingAsr::with_transport(online, transport({1, 1}, 1));
  router->set_local(local_);
  online->script({Answer::refused, Answer::refused, Answer::upstream_503});

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(route(*router).adapter, "fake");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(online->once(), 3);  // the attempt and two retries
  EXPECT_EQ(router->mode(), "fallback");
  EXPECT_EQ(router->fallback_reason(), "network");
  EXPECT_FALSE(router->quota_exhausted());

  // The probe is answered with an error of another kind: online again, the error returned.
  std::this_thread::sleep_for(1100ms);
  online->script({Answer::unauthorized});
  EXPECT_EQ(failure(*router), "ASR service HTTP 401 Unauthorized");
  EXPECT_TRUE(router->last_request_failed());
  EXPECT_EQ(router->mode(), "online");
  EXPECT_EQ(route(*router).adapter, "online");
  EXPECT_FALSE(router->last_request_failed());
}

TEST_F(RouterTest, FailedProbeRenewsTheDeferral) {
  auto online = std::make_shared<ScriptedAsr>("online");
  auto router = RoutingAsr::with_transport(online, transport({}, 1));
  router->set_local(local_);
  online->script({Answer::refused, Answer::refused});
  EXPECT_EQ(route(*router).adapter, "fake");
  EXPECT_EQ(online->once(), 1);  // an empty retry list falls back at once
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(route(*router).adapter, "fake");  // probe refused: local again
  EXPECT_EQ(online->once(), 2);
  EXPECT_EQ(router->fallback_reason(), "network");
  EXPECT_EQ(route(*router).adapter, "fake");  // renewed from the failure: no new probe yet
  EXPECT_EQ(online->once(), 2);
}

TEST_F(RouterTest, OtherErrorsDoNotFallBack) {
  auto online = std::make_shared<ScriptedAsr>("online", Answer::unauthorized);
  auto router = RoutingAsr::with_transport(online, transport({1}));
  router->set_local(local_);
  EXPECT_EQ(failure(*router), "ASR service HTTP 401 Unauthorized");
  EXPECT_EQ(online->once(), 1);
  EXPECT_EQ(router->mode(), "online");
  EXPECT_TRUE(router->last_request_failed());
  router->set_local(local_);  // a new local adapter resets the failure flag
  EXPECT_FALSE(router->last_request_failed());
}

// Two chunks fail on the network at once: one holds the probe permit and retries, the other
// waits for it, finds the route deferred and goes local without retrying itself.
TEST_F(RouterTest, OneChunkRetriesWhileTheOtherWaits) {
  auto online = std::make_shared<ScriptedAsr>("online", Answer::refused);
  auto router = RoutingAsr::with_transport(online, transport({1}, 30));
  router->set_local(local_);
  auto first = route_in_background(router);
  auto second = route_in_background(router);
  EXPECT_EQ(first.get().adapter, "fake");
  EXPECT_EQ(second.get().adapter, "fake");
  EXPECT_EQ(online->once(), 3);  // two first attempts and one retry
  EXPECT_EQ(router->fallback_reason(), "network");
}

TEST_F(RouterTest, ReplacingTheOnlineAdapterRedirectsChunksInFlight) {
  auto old_online = std::make_shared<ScriptedAsr>("old", Answer::refused);
  auto router = RoutingAsr::with_transport(old_online, transport({30}));
  router->set_local(local_);
  auto pending = route_in_background(router);  // waits 30 s before its retry
  ASSERT_TRUE(old_online->wait_once(1));  // in flight: a replacement from now on redirects it

  auto new_online = std::make_shared<ScriptedAsr>("new");
  router->set_online_with_transport(new_online, transport({}));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get().adapter, "new");
  EXPECT_EQ(old_online->once(), 1);
  EXPECT_EQ(router->mode(), "online");
  EXPECT_FALSE(router->quota_exhausted());
  EXPECT_FALSE(router->last_request_failed());

  // A hanging request is cancelled the same way, and removing the online route leaves local.
  new_online->script({Answer::hang});
  auto hanging = route_in_background(router);
  ASSERT_TRUE(new_online->wait_once(2));
  router->set_online_with_transport(nullptr, AsrTransport{});
  ASSERT_EQ(hanging.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hanging.get().adapter, "fake");
  EXPECT_EQ(router->mode(), "local");
}

}  // namespace
