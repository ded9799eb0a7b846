// The IO callback, the pump and the process tap's start and teardown, on the simulated layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "zc_capture_macos/sim_audio_system.hpp"
#include "zc_capture_macos/spsc_ring.hpp"
#include "zc_capture_macos/tap.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos;
using namespace std::chrono_literals;
using Step = SimAudioSystem::Step;

struct IoProcBench {
  explicit IoProcBench(std::uint64_t channels, std::uint32_t bits, bool is_float,
                       std::size_t ring = 96000) {
    ctx.scratch = std::make_unique<float[]>(tap::kScratchFrames);
    ctx.ring = std::make_shared<SpscRing>(ring);
    ctx.callbacks = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.channels = channels;
    ctx.bits_per_channel = bits;
    ctx.is_float = is_float;
  }
  template <class T>
  std::vector<float> run(const std::vector<T>& samples, std::uint32_t channels) {
    const AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples.size() * sizeof(T)),
                             samples.data()};
    EXPECT_EQ(tap::io_proc(std::span(&buffer, 1), &ctx), 0);
    std::vector<float> out(ctx.ring->size());
    ctx.ring->pop(out);
    return out;
  }
  tap::Ctx ctx;
};

TEST(IoProc, DecodesMixesAndCounts) {
  {  // stereo float frames (0.5, -0.5) mix to 0
    IoProcBench b(2, 32, true);
    EXPECT_EQ(b.run(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f, 0.25f}, 2),
              (std::vector<float>{0.0f, 0.0f}));  // a trailing partial frame is ignored
  }
  {  // 16-bit: 16384 is 0.5
    IoProcBench b(1, 16, false);
    EXPECT_EQ(b.run(std::vector<std::int16_t>{16384, -32768}, 1),
              (std::vector<float>{0.5f, -1.0f}));
  }
  {  // 32-bit integers: 2^30 is 0.5
    IoProcBench b(2, 32, false);
    EXPECT_EQ(b.run(std::vector<std::int32_t>{1 << 30, 1 << 30}, 2), (std::vector<float>{0.5f}));
  }
  {  // three channels are averaged
    IoProcBench b(3, 32, true);
    EXPECT_EQ(b.run(std::vector<float>{0.3f, 0.6f, 0.9f}, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f}));
  }
  for (auto [bits, is_float] : {std::pair{24u, false}, std::pair{64u, true}}) {
    IoProcBench b(1, bits, is_float);
    EXPECT_TRUE(b.run(std::vector<std::uint8_t>(96, 1), 1).empty()) << bits;
    EXPECT_EQ(b.ctx.callbacks->load(), 1u);
    EXPECT_EQ(b.ctx.dropped->load(), 0u);
  }
}

TEST(IoProc, DropsWhatDoesNotFit) {
  {  // one frame more than the scratch buffer: nothing stored, everything counted
    IoProcBench b(1, 32, true);
    EXPECT_TRUE(b.run(std::vector<float>(tap::kScratchFrames + 1, 0.1f), 1).empty());
    EXPECT_EQ(b.ctx.dropped->load(), tap::kScratchFrames + 1);
    EXPECT_EQ(b.run(std::vector<float>(tap::kScratchFrames, 0.1f), 1).size(), tap::kScratchFrames);
  }
  {  // a full ring keeps what came first
    IoProcBench b(1, 32, true, 10);
    std::vector<float> samples(16, 0.2f);
    const AudioBuffer buffer{1, 16 * 4, samples.data()};
    tap::io_proc(std::span(&buffer, 1), &b.ctx);
    EXPECT_EQ(b.ctx.ring->size(), 10u);
    EXPECT_EQ(b.ctx.dropped->load(), 6u);
  }
  {  // no data and no client: counted, nothing else
    IoProcBench b(1, 32, true);
    const AudioBuffer empty{1, 0, nullptr};
    tap::io_proc(std::span(&empty, 1), &b.ctx);
    EXPECT_EQ(b.ctx.callbacks->load(), 1u);
    EXPECT_EQ(tap::io_proc(std::span(&empty, 1), nullptr), 0);
  }
}

TEST(Pump, HandsOnBlocksOfAtMostATenthOfASecondInOrder) {
  SpscRing ring(96000);
  std::vector<float> input(12000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 1e5f;
  input[5] = std::numeric_limits<float>::quiet_NaN();
  input[6] = std::numeric_limits<float>::infinity();
  ring.push(input);
  std::vector<float> got;
  std::size_t largest = 0;
  std::atomic<bool> stop{false};
  Doorbell bell;
  std::thread pump([&] {
    tap::spawn_pump(
        stop, ring, bell,
        [&](std::span<const float> s, std::uint32_t rate) {
          EXPECT_EQ(rate, 48000u);
          largest = std::max(largest, s.size());
          got.insert(got.end(), s.begin(), s.end());
          if (got.size() >= input.size()) stop = true;
        },
        48000);
  });
  pump.join();
  input[5] = input[6] = 0.0f;  // what is not a number enters as silence
  EXPECT_EQ(got, input);
  EXPECT_EQ(largest, 4800u);
}

TEST(Pump, SleepsUntilTheBellAndEndsWhenStopped) {
  using Clock = std::chrono::steady_clock;
  // A ring missed before the wait ends it at once; a ring while waiting wakes it long before its
  // limit.
  Doorbell bell;
  const std::uint32_t seen = bell.rung();
  bell.ring();
  auto t0 = Clock::now();
  bell.wait(seen, std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // The count is taken before the ringer starts, so its ring always ends the wait: at once if it
  // came first, else by waking the sleeper.
  const std::uint32_t before_ringer = bell.rung();
  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bell.ring();
  });
  t0 = Clock::now();
  bell.wait(before_ringer, std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  ringer.join();

  // A pump with nothing to hand on waits for the bell; the callback rings it once the ring holds
  // `wake_at`, and a stop with a ring ends the pump.
  IoProcBench b(1, 32, true);
  b.ctx.bell = std::make_shared<Doorbell>();
  b.ctx.wake_at = 480;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t got = 0;
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    tap::spawn_pump(
        stop, *b.ctx.ring, *b.ctx.bell,
        [&](std::span<const float> s, std::uint32_t) {
          std::lock_guard lock(mu);
          got += s.size();
          cv.notify_all();
        },
        48000);
  });
  const std::vector<float> cycle(480, 0.1f);
  const AudioBuffer buffer{1, 480 * 4, cycle.data()};
  const std::uint32_t before = b.ctx.bell->rung();
  tap::io_proc(std::span(&buffer, 1), &b.ctx);
  EXPECT_NE(b.ctx.bell->rung(), before);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got == 480; }));
  }
  t0 = Clock::now();
  stop = true;
  b.ctx.bell->ring();
  pump.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

class Tap : public ::testing::Test {
 protected:
  std::unique_ptr<tap::ProcessTap> start(
      const std::vector<AudioObjectId>& objects, tap::Consumer consumer = [](auto, auto) {}) {
    return tap::ProcessTap::start(sim, steady_clock(), objects, "org.example.App", true, consumer);
  }
  std::string start_error(const std::vector<AudioObjectId>& objects) {
    try {
      start(objects);
    } catch (const zc_core::Error& e) {
      return e.what();
    }
    return "started";
  }
  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  AudioObjectId process = sim->add_process(10, "app", true, false);
};

TEST_F(Tap, EachFailedStartStepNamesItselfAndLeavesNothing) {
  EXPECT_EQ(start_error({}), "no process objects to tap");
  const std::pair<Step, const char*> steps[] = {
      {Step::CreateTap, "create tap: simulated failure (5)"},
      {Step::TapFormat, "tap format: simulated failure (5)"},
      {Step::TapUid, "tap uid: simulated failure (5)"},
      {Step::TapDevice, "aggregate device: simulated failure (5)"},
      {Step::IoProc, "io proc: simulated failure (5)"},
      {Step::DeviceStart, "device start: simulated failure (5)"},
  };
  for (auto [step, message] : steps) {
    sim->fail(step, 5);
    EXPECT_EQ(start_error({process}), message);
    EXPECT_EQ(sim->live_objects(), 0u) << message;
    sim->clear(step);
  }
  const std::pair<StreamFormat, const char*> formats[] = {
      {{7999, true, 32, 1}, "invalid process tap audio format (7999 Hz, 1 channels)"},
      {{48000.5, true, 32, 0}, "invalid process tap audio format (48000 Hz, 0 channels)"},
      {{8000, true, 32, 1}, "started"},
  };
  for (auto [format, message] : formats) {
    sim->set_tap_format(format);
    EXPECT_EQ(start_error({process}), message);
    EXPECT_EQ(sim->live_objects(), 0u) << message;
  }
}

TEST_F(Tap, DeliversTheTappedSoundAndTearsDownAfterTheConsumer) {
  // Consumer calls begun and ended: the test waits for the first call to begin, and the drop
  // must leave none half done.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t begun = 0, ended = 0, received = 0;
  auto tap = start({process}, [&](std::span<const float> s, std::uint32_t) {
    {
      std::lock_guard lock(mu);
      ++begun;
    }
    cv.notify_all();
    std::this_thread::sleep_for(100ms);  // a slow consumer: the drop waits for it
    std::lock_guard lock(mu);
    received += s.size();
    ++ended;
  });
  const auto taps = sim->taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].description.name, "Harkwell-org.example.App");
  EXPECT_EQ(taps[0].description.processes, std::vector<AudioObjectId>{process});
  EXPECT_TRUE(taps[0].description.muted);
  EXPECT_FALSE(taps[0].description.stereo);
  EXPECT_TRUE(taps[0].running);
  EXPECT_EQ(tap->sample_rate(), 48000u);

  sim->play(process, std::vector<float>(4800, 0.25f));
  sim->run_cycles(10);
  EXPECT_EQ(tap->callback_count(), 10u);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return begun > 0; }));
  }
  tap.reset();  // waits for the call in progress, and for the pump
  std::size_t begun_at_drop = 0;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, begun);
    EXPECT_GT(received, 0u);
    begun_at_drop = begun;
  }
  sim->run_cycles(10);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(begun, begun_at_drop);  // the pump has ended: nothing reaches the consumer now
  }
  EXPECT_EQ(sim->live_objects(), 0u);
}

// What a consumer makes ready for its rate (a resampler's measured plans, seconds on a busy
// machine) must not hold the pump while the ring fills: it is done on the starting thread, at the
// tap's own rate, before the device runs.
TEST_F(Tap, PreparesForItsRateBeforeTheDeviceRuns) {
  sim->set_tap_format(StreamFormat{44100, true, 32, 1});
  std::optional<std::uint32_t> prepared_rate;
  bool running_then = true;
  std::thread::id prepared_on;
  std::atomic<std::size_t> consumed{0};
  auto tap = tap::ProcessTap::start(
      sim, steady_clock(), {process}, "org.example.App", true,
      [&](std::span<const float> s, std::uint32_t) { consumed += s.size(); },
      [&](std::uint32_t rate) {
        prepared_rate = rate;
        const auto taps = sim->taps();
        running_then = taps.size() == 1 && taps[0].running;
        prepared_on = std::this_thread::get_id();
        return std::size_t{0};
      });
  EXPECT_EQ(prepared_rate, 44100u);
  EXPECT_FALSE(running_then);
  EXPECT_EQ(prepared_on, std::this_thread::get_id());
  sim->play(process, std::vector<float>(441, 0.25f));
  sim->run_cycles(1);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (consumed.load() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(consumed.load(), 0u);  // and the sound still comes through after it
}

}  // namespace
}  // namespace zc_capture_test
