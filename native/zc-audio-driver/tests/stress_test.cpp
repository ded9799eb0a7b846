// The IO threads run while a third thread rewrites the routing 1,000 times a second and adds and
// removes clients. Built with ThreadSanitizer this shows the lock-free IO path race-free.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.hpp"

namespace driver_test {
namespace {

TEST(DriverStress, RoutingAndClientsChangeUnderRunningIo) {
  auto host = halsim::Host::load(ZC_AUDIO_BUNDLE);
  for (std::uint32_t id = 1; id <= 8; ++id) {
    host->add_client(kMicId, {id, std::int32_t(id), "com.example.app"});
  }
  std::atomic<std::uint64_t> mic_frames{0}, feed_frames{0};
  host->start_mic(64, [&](std::uint32_t, std::int64_t, const float*, std::uint32_t frames) {
    mic_frames += frames;
  });
  host->start_feed(64, [&](std::int64_t, float* frames18, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames * kFeedChannels; ++i) frames18[i] = 0.25f;
    feed_frames += frames;
  });

  using Clock = std::chrono::steady_clock;
  // The churn goes on until both IO threads have moved a second of audio beside more than a
  // thousand routing writes (however slowly a busy machine runs them), or gives up after 30 s.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  int writes = 0;
  const auto enough = [&] {
    return writes > 1000 && feed_frames.load() > 48000u && mic_frames.load() > 48000u;
  };
  std::thread churn([&] {
    auto next = Clock::now();
    for (std::uint32_t round = 0; !enough() && Clock::now() < give_up; ++round) {
      const auto r = routes({{"pid:" + std::to_string(round % 8 + 1), int(round % 9)},
                             {"com.example.app", int((round + 4) % 9)}});
      EXPECT_EQ(host->set_routing(r.get()), hal::kOk);
      ++writes;
      const std::uint32_t id = 100 + round % 50;
      if (round % 2 == 0) {
        host->add_client(kMicId, {id, std::int32_t(id), "com.example.app.agent"});
      } else {
        host->remove_client(kMicId, 100 + (round - 1) % 50);
      }
      if (round % 100 == 0) {
        EXPECT_LE(host->clients().size(), 64u);
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    for (std::uint32_t id = 100; id < 150; ++id) host->remove_client(kMicId, id);
  });
  churn.join();
  host->stop_feed();
  host->stop_mic();

  EXPECT_GT(writes, 1000);
  EXPECT_GT(feed_frames.load(), 48000u);
  EXPECT_GT(mic_frames.load(), 48000u);
  EXPECT_EQ(host->notifications().size(), std::size_t(writes));
  EXPECT_EQ(host->clients().size(), 8u);
}

}  // namespace
}  // namespace driver_test
