// The per-stream buffer between the sound server's deliveries and the tap's 10 ms cycles.
#include <gtest/gtest.h>

#include <numeric>

#include "pulse/jitter_buffer.hpp"

namespace zc_capture_test {
namespace {

using zc_capture_macos::pulse::JitterBuffer;
constexpr std::size_t kCycle = JitterBuffer::kCycleFrames;

std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<float> cycle(JitterBuffer& b) {
  std::vector<float> out(kCycle, 0.0f);
  b.mix_into(out.data(), kCycle);
  return out;
}

TEST(JitterBuffer, StartsAtItsTargetAndGrowsItWhenItRunsDry) {
  JitterBuffer b(1, 96000);
  b.write(ramp(240, 1).data(), 240);
  EXPECT_EQ(cycle(b), std::vector<float>(kCycle, 0.0f));  // below the target: nothing yet
  b.write(ramp(240, 241).data(), 240);
  EXPECT_EQ(cycle(b), ramp(kCycle, 1));
  // Half a cycle arrives: it plays, the rest is silence, and the target grows by a cycle.
  b.write(ramp(240, 481).data(), 240);
  auto out = cycle(b);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 240), ramp(240, 481));
  EXPECT_EQ(out[240], 0.0f);
  EXPECT_EQ(b.target(), 2 * kCycle);
  b.write(ramp(kCycle, 1).data(), kCycle);
  EXPECT_EQ(cycle(b), std::vector<float>(kCycle, 0.0f));  // waits for the new target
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
  std::vector<float> out(2 * kCycle, 0.25f);
  b.mix_into(out.data(), kCycle);
  EXPECT_EQ(out, std::vector<float>(2 * kCycle, 0.75f));
}

}  // namespace
}  // namespace zc_capture_test
