// The session handle on its own queue: the waiting gate, tab frames, refusals and counters, as
// the session would receive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/capture_layer.hpp"

namespace zc_engine::session {
namespace {

using namespace std::chrono_literals;
using testing::error_of;

struct Queued {
  std::shared_ptr<SessionHandle> handle;
  zc_runtime::QueueReceiver<SessionMsg> queue;
};

Queued make(std::uint32_t rate, bool wait_for_audio, std::size_t capacity = kSessionQueueCapacity) {
  SessionSpec spec;
  spec.id = "rec1";
  spec.format = {rate, 16};
  spec.wait_for_audio = wait_for_audio;
  auto [tx, rx] = zc_runtime::bounded_queue<SessionMsg>(capacity);
  return {std::make_shared<SessionHandle>(spec, std::move(tx)), std::move(rx)};
}

// What the queue holds, in order: "audio:<n samples>", "gap:<cause>:<start>-<end>", ...
std::vector<std::string> drain(zc_runtime::QueueReceiver<SessionMsg>& q,
                               std::vector<std::vector<float>>* blocks = nullptr) {
  std::vector<std::string> out;
  while (auto m = q.try_receive()) {
    if (auto* a = std::get_if<msg::Audio>(&*m)) {
      out.push_back("audio:" + std::to_string(a->samples.size()));
      if (blocks) blocks->push_back(a->samples);
    } else if (auto* g = std::get_if<msg::Gap>(&*m)) {
      out.push_back("gap:" + g->cause + ":" + std::to_string(g->start_ms) + "-" +
                    std::to_string(g->end_ms));
    } else if (auto* p = std::get_if<msg::SetPaused>(&*m)) {
      out.push_back(p->paused ? "pause" : "resume");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 ? amplitude : -amplitude);
  return v;
}

TEST(SessionHandle, AWaitingRecordingOpensOnTheFirstLoudBlockWithExactly200msBeforeIt) {
  for (const std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    auto [handle, queue] = make(rate, true);
    const float quiet = 0.001f;  // -60 dB
    for (int i = 0; i < 7; ++i) handle->push_audio(tone(rate / 10, quiet));
    EXPECT_TRUE(drain(queue).empty());
    EXPECT_EQ(handle->queued_samples(), 0u);

    handle->push_audio(tone(rate / 10, 0.5f));
    std::vector<std::vector<float>> blocks;
    EXPECT_EQ(drain(queue, &blocks),
              std::vector<std::string>{"audio:" + std::to_string(rate / 5 + rate / 10)});
    EXPECT_EQ(blocks[0][0], -quiet);  // the held lead-in first...
    EXPECT_EQ(blocks[0][rate / 5 + 1], 0.5f);  // ...then the loud block
    // Open for good: quiet audio passes from now on.
    handle->push_audio(tone(10, quiet));
    EXPECT_EQ(drain(queue), std::vector<std::string>{"audio:10"});

    // A pause while waiting forgets the held audio.
    auto [waiting, q2] = make(rate, true);
    waiting->push_audio(tone(rate / 10, quiet));
    waiting->set_paused(true);
    waiting->set_paused(true);  // unchanged: nothing sent
    waiting->set_paused(false);
    waiting->push_audio(tone(rate / 10, 0.5f));
    EXPECT_EQ(drain(q2), (std::vector<std::string>{"pause", "resume",
                                                   "audio:" + std::to_string(rate / 10)}));
  }
}

TEST(SessionHandle, TabFramesFillAJumpWithSilenceOnlyAsFarAsTimeAllows) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wait_before_jump;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"frames 1, 2, 5 after the time of two frames", 210ms,
       {"audio:1600", "audio:1600", "audio:3200", "gap:ws_gap:200-400", "audio:1600"}},
      // Numbers skipped faster than audio can flow are not trusted to stretch the recording.
      {"frames 1, 2, 5 at once", 0ms, {"audio:1600", "audio:1600", "audio:1600"}},
  };
  const std::vector<std::int16_t> frame(1600, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames sent "at once" must come within the time of one frame (100 ms); a run in which the
    // machine stalled longer between them shows nothing and is made again.
    for (int attempt = 1;; ++attempt) {
      auto [handle, queue] = make(16000, false);
      EXPECT_EQ(handle->ingest(1, frame, 0), 1u);
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(handle->ingest(2, frame, 0), 2u);
      std::this_thread::sleep_for(c.wait_before_jump);
      EXPECT_EQ(handle->ingest(5, frame, 1000.0), 5u);
      const auto took = std::chrono::steady_clock::now() - before;
      if (c.wait_before_jump < 100ms && took >= 100ms) {
        ASSERT_LT(attempt, 50) << "never two frames within 100 ms";
        continue;
      }
      EXPECT_EQ(handle->ingest(2, frame, 0), 5u);  // old: acknowledged, ignored
      EXPECT_EQ(drain(queue), c.queued);
      EXPECT_EQ(handle->tab_next_seq(), 6u);
      EXPECT_EQ(handle->tab_clock_ms(), 1000);
      break;
    }
  }
  // Before any audio of a waiting recording, a jump fills nothing.
  auto [waiting, queue] = make(16000, true);
  waiting->ingest(1, std::vector<std::int16_t>(1600, 0), 0);
  std::this_thread::sleep_for(210ms);
  waiting->ingest(4, std::vector<std::int16_t>(1600, 0), 0);
  EXPECT_TRUE(drain(queue).empty());
}

// Several ingest channels of one recording run on different runtime threads and all feed one
// numbering: a frame taken must never lower the expected number nor queue its audio behind a
// newer frame's.
TEST(SessionHandle, TabFramesFromChannelsOnSeveralThreadsKeepOneOrder) {
  constexpr std::uint32_t kFrames = 30000;  // each frame's one sample is seq + 1: fits 16 bits
  constexpr int kChannels = 4;
  auto [handle, queue] = make(16000, false, 2 * kFrames + 16);
  std::atomic<std::uint32_t> next_to_send{0};
  std::atomic<std::uint32_t> lowered{0};
  std::vector<std::thread> channels;
  for (int c = 0; c < kChannels; ++c) {
    channels.emplace_back([&handle = handle, &next_to_send, &lowered] {
      for (std::uint32_t seq = next_to_send++; seq < kFrames; seq = next_to_send++) {
        const std::int16_t sample[1] = {static_cast<std::int16_t>(seq + 1)};
        if (handle->ingest(seq, sample, 0) == seq && handle->tab_next_seq() <= seq) ++lowered;
      }
    });
  }
  for (auto& t : channels) t.join();
  EXPECT_EQ(lowered.load(), 0u) << "frames after which the expected number was not past them";
  EXPECT_EQ(handle->tab_next_seq(), kFrames);

  // The frames taken, in the order their audio was queued (silence a stalled thread's jump filled
  // in is left out): strictly rising.
  std::vector<std::vector<float>> blocks;
  (void)drain(queue, &blocks);
  std::vector<long> taken;
  for (const auto& b : blocks) {
    if (b.size() == 1) taken.push_back(std::lround(b[0] * 32768.0f) - 1);
  }
  ASSERT_FALSE(taken.empty());
  const auto disorder = std::adjacent_find(taken.begin(), taken.end(), std::greater_equal<>());
  EXPECT_TRUE(disorder == taken.end())
      << "frame " << *disorder << " queued before frame " << *std::next(disorder);
}

TEST(SessionHandle, RefusalsOfAFullClosedOrFinishingRecording) {
  auto [handle, queue] = make(16000, false, 2);
  handle->push_audio(std::vector<float>(100, 0.1f));
  handle->push_audio(std::vector<float>(100, 0.1f));
  handle->push_audio(std::vector<float>(40, 0.1f));  // full: counted, not queued
  handle->push_audio(std::vector<float>(60, 0.1f));
  EXPECT_EQ(handle->queued_samples(), 200u);
  EXPECT_EQ(handle->dropped_samples(), 100u);
  // The drops start where the producer stood at the first refusal.
  const Drops drops = handle->take_drops();
  EXPECT_EQ(drops.total, 100u);
  EXPECT_EQ(drops.first_at, 200u);
  EXPECT_EQ(error_of([&] { handle->set_paused(true); }), "session busy: no available capacity");
  EXPECT_FALSE(handle->paused());
  EXPECT_EQ(error_of([&] { handle->offer(msg::Stop{"user"}); }),
            "session busy: no available capacity");

  (void)drain(queue);
  queue.close();
  EXPECT_EQ(error_of([&] { handle->offer(msg::Stop{"user"}); }), "session busy: channel closed");

  auto [finishing, q2] = make(16000, false);
  finishing->close_capture();
  finishing->push_audio(std::vector<float>(100, 0.1f));
  EXPECT_TRUE(drain(q2).empty());
  EXPECT_EQ(error_of([&] { finishing->set_paused(true); }), "Recording is finishing");
  EXPECT_EQ(error_of([&] { finishing->set_auto_stop(5, 10); }), "Recording is finishing");
  EXPECT_EQ(error_of([&] { finishing->ingest(1, std::vector<std::int16_t>(10), 0); }),
            "Recording has ended");
  EXPECT_EQ(error_of([&] { handle->set_auto_stop(1441, 0); }),
            "Auto-stop times must be at most 1440 minutes");
  EXPECT_EQ(error_of([&] { handle->set_mute_playback(true); }),
            "This source has no playback to mute");
}

}  // namespace
}  // namespace zc_engine::session
