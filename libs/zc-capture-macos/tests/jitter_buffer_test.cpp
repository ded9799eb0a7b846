// The per-stream buffer between the sound server's deliveries and the tap's 10 ms cycles.
#include <gtest/gtest.h>

#include <set>

#include "audio_checks.hpp"
#include "pulse/jitter_buffer.hpp"

namespace zc_capture_test {
namespace {

using zc_capture_macos::pulse::JitterBuffer;
constexpr std::size_t kCycle = JitterBuffer::kCycleFrames;

std::vector<float> cycle(JitterBuffer& b) {
  std::vector<float> out(kCycle, 0.0f);
  b.mix_into(out.data(), kCycle);
  return out;
}

TEST(JitterBuffer, StartsAtItsTargetAndGrowsItWhenDeliveriesWander) {
  JitterBuffer b(1, 96000);
  b.write(ramp(240, 1).data(), 240);
  EXPECT_EQ(cycle(b), std::vector<float>(kCycle, 0.0f));  // below the target: nothing yet
  b.write(ramp(240, 241).data(), 240);
  EXPECT_EQ(cycle(b), ramp(kCycle, 1));
  // Half a cycle arrives: it plays, the rest is silence.
  b.write(ramp(240, 481).data(), 240);
  auto out = cycle(b);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 240), ramp(240, 481));
  EXPECT_EQ(out[240], 0.0f);
  // Sound back at once: the deliveries wander, the target grows by a cycle.
  b.write(ramp(kCycle, 1).data(), kCycle);
  EXPECT_EQ(b.target(), 2 * kCycle);
  EXPECT_EQ(cycle(b), std::vector<float>(kCycle, 0.0f));  // waits for the new target
  b.write(ramp(kCycle, 481).data(), kCycle);
  EXPECT_EQ(cycle(b), ramp(kCycle, 1));
  // A pause (the stream ran dry and stayed quiet) leaves the target as it is.
  EXPECT_EQ(cycle(b), ramp(kCycle, 481));
  for (int i = 0; i < 5; ++i) cycle(b);
  b.write(ramp(kCycle, 1).data(), kCycle);
  b.write(ramp(kCycle, 481).data(), kCycle);
  EXPECT_EQ(b.target(), 2 * kCycle);
  // It starts again a target's time (less a cycle) after the frames came, whatever came since.
  EXPECT_EQ(cycle(b), std::vector<float>(kCycle, 0.0f));
  EXPECT_EQ(cycle(b), ramp(kCycle, 1));
}

// A server that delivers `frames` every `period_frames` of its clock (PipeWire: 960 frames per
// 1024-frame quantum), to a loop that runs the cycles due whenever frames come. Bursts of 200 ms
// start at different phases against our cycles: each must play without a gap, and start the same
// number of cycles after its frames came; told where in the cycle they began, the same number of
// frames after.
TEST(JitterBuffer, DeliveriesLongerThanACycleNeitherGrowTheTargetNorShiftAStart) {
  struct Server {
    std::size_t frames, period_frames;
  };
  for (const Server server :
       {Server{960, 1024}, Server{512, 512}, Server{960, 960}, Server{240, 240}}) {
    SCOPED_TRACE(server.frames);
    JitterBuffer b(1, 96000);
    std::set<long> delays;
    std::set<long> frame_delays;
    long cycles_run = 0;  // our clock: cycle c is due at c * kCycle frames
    const std::vector<float> sound(server.frames, 1.0f);
    for (long burst = 0; burst < 12; ++burst) {
      const long begin = 13 + burst * (48000 + 37 * 13);  // a new phase each time
      const long heard_from = cycles_run * static_cast<long>(kCycle);
      std::vector<float> heard;
      long arrived_cycle = -1;
      std::size_t delivered = 0;
      for (long at = begin; delivered < 9600; at += static_cast<long>(server.period_frames)) {
        // The loop first runs what fell due before these frames began, then takes them; a start
        // learns where in the next cycle they began.
        const long now = at + static_cast<long>(server.frames);
        while ((cycles_run + 1) * static_cast<long>(kCycle) <= at) {
          const auto out = cycle(b);
          heard.insert(heard.end(), out.begin(), out.end());
          ++cycles_run;
        }
        if (b.level() == 0) {
          b.start_at(static_cast<std::size_t>(at - cycles_run * static_cast<long>(kCycle)));
        }
        b.write(sound.data(), server.frames);
        delivered += server.frames;
        if (arrived_cycle < 0) arrived_cycle = cycles_run;
        while ((cycles_run + 1) * static_cast<long>(kCycle) <= now) {
          const auto out = cycle(b);
          heard.insert(heard.end(), out.begin(), out.end());
          ++cycles_run;
        }
      }
      // The pause until the next burst: plays out, then nothing.
      for (; (cycles_run + 1) * static_cast<long>(kCycle) <= begin + 48000 + 37 * 13;
           ++cycles_run) {
        const auto out = cycle(b);
        heard.insert(heard.end(), out.begin(), out.end());
      }
      const auto first = std::find(heard.begin(), heard.end(), 1.0f);
      ASSERT_NE(first, heard.end());
      const auto last = std::find(heard.rbegin(), heard.rend(), 1.0f).base();
      EXPECT_EQ(std::count(first, last, 1.0f), static_cast<long>(delivered))
          << "a gap in burst " << burst;
      delays.insert((first - heard.begin()) / static_cast<long>(kCycle) -
                    (arrived_cycle - (cycles_run - static_cast<long>(heard.size() / kCycle))));
      frame_delays.insert(heard_from + (first - heard.begin()) - begin);
    }
    EXPECT_EQ(delays.size(), 1u);
    EXPECT_EQ(frame_delays.size(), 1u);
    EXPECT_EQ(b.target(), server.frames > kCycle ? 3 * kCycle : kCycle);
  }
}

TEST(JitterBuffer, PlaysOutAStreamsLastFramesAndTrimsWhatStaysTooLong) {
  JitterBuffer tail(1, 96000);
  tail.write(ramp(100, 1).data(), 100);
  std::vector<float> heard;
  for (int i = 0; i < 5; ++i) {
    const auto out = cycle(tail);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](float v) { return v != 0; }), 100);

  // Two seconds delivered at once, then a cycle's worth per cycle: after a second the surplus
  // beyond the target is gone.
  JitterBuffer lump(1, 96000);
  lump.write(nullptr, 96000);  // a hole of silence, as long as the buffer
  EXPECT_EQ(lump.level(), 96000u);
  for (int i = 0; i < 100; ++i) {
    lump.write(nullptr, kCycle);
    cycle(lump);
  }
  EXPECT_LE(lump.level(), lump.target() + JitterBuffer::kSurplusFrames);
}

TEST(JitterBuffer, MixesIntoWhatIsThereAndKeepsTheNewestWhenFull) {
  JitterBuffer b(2, 1000);
  const std::vector<float> frames(2 * 1200, 0.5f);
  b.write(frames.data(), 1200);
  EXPECT_EQ(b.level(), 1000u);
  std::vector<float> scratch(2 * kCycle);
  for (std::size_t i = 1; i < b.target() / kCycle; ++i) b.mix_into(scratch.data(), kCycle);
  EXPECT_EQ(b.level(), 1000u);  // still waiting to start
  std::vector<float> out(2 * kCycle, 0.25f);
  b.mix_into(out.data(), kCycle);
  EXPECT_EQ(out, std::vector<float>(2 * kCycle, 0.75f));
}

}  // namespace
}  // namespace zc_capture_test
