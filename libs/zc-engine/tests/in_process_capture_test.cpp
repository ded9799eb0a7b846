// The in-process capture layer the engine tests stand on: it plays at the speed asked, in 100 ms
// blocks at the capture's rate, raises events on request and refuses what a real one refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "zc_test/engine_fixture.hpp"
#include "zc_test/in_process_capture.hpp"

namespace zc_test {
namespace {

using namespace std::chrono_literals;
using zc_engine::testing::error_of;
using zc_engine::testing::eventually;

struct Sink {
  std::mutex mu;
  std::vector<std::size_t> blocks;
  std::vector<zc_capture_macos::capture::CaptureEvent> events;
  zc_capture_macos::capture::SampleSink samples() {
    return [this](std::span<const float> s) {
      std::lock_guard lock(mu);
      blocks.push_back(s.size());
    };
  }
  zc_capture_macos::capture::EventSink event_sink() {
    return [this](const auto& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::size_t total() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto b : blocks) n += b;
    return n;
  }
};

TEST(InProcessCapture, PlaysAtItsSpeedInBlocksAtTheCapturesRate) {
  auto capture = InProcessCapture::create(10);
  capture->add_app({"player", std::nullopt, "Player", std::nullopt, {}, {}, true, false});
  Sink sink;
  auto running = capture->start_app("player", true, 48000, sink.samples(), sink.event_sink());
  EXPECT_EQ(running->mute_playback(), true);
  const auto t0 = std::chrono::steady_clock::now();
  capture->play("player", std::vector<float>(320000, 0.1f), 16000);  // 20 s at 16 kHz
  ASSERT_TRUE(capture->wait_played("player", 30s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);  // 200 blocks at 10x real time: 2 s
  // Real-time pace would take 20 s: a busy machine delays the blocks by seconds, not by that.
  EXPECT_LT(took, 10s);
  // Three times the samples at 48 kHz, but for the resampler's run-in, in blocks of 100 ms.
  EXPECT_NEAR(static_cast<double>(sink.total()), 960000.0, 480.0);
  EXPECT_LE(*std::max_element(sink.blocks.begin(), sink.blocks.end()), 4800u);

  capture->raise("player", {zc_capture_macos::capture::CaptureEvent::AppGone{}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink.mu);
    return sink.events.size() == 1;
  }));
  running.reset();
  EXPECT_EQ(capture->running("player"), 0u);
}

TEST(InProcessCapture, RefusesWhatARealCaptureRefuses) {
  auto capture = InProcessCapture::create(0);
  capture->add_microphone({"mic-1", "Desk", false, std::nullopt});
  capture->add_microphone({"mic-2", "Headset", false, 1u});
  Sink sink;
  EXPECT_EQ(error_of([&] { capture->start_app("ghost", false, 16000, sink.samples(), nullptr); }),
            "app ghost is not running");
  EXPECT_EQ(capture->microphone(std::nullopt).id, "mic-1");
  EXPECT_EQ(error_of([&] { capture->microphone("mic-9"); }),
            "The selected microphone is unavailable");
  capture->fail_next_start("mic-2", "Microphone disconnected: Headset");
  EXPECT_EQ(error_of([&] { capture->start_microphone("mic-2", 16000, sink.samples(), nullptr); }),
            "Microphone disconnected: Headset");
  auto mic = capture->start_microphone("mic-2", 16000, sink.samples(), nullptr);
  EXPECT_EQ(mic->mute_playback(), std::nullopt);
  EXPECT_EQ(error_of([&] { mic->set_mute_playback(true); }), "This source has no playback to mute");
}

}  // namespace
}  // namespace zc_test
