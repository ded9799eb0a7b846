// Frames a playback stream holds back until the server reports room for them.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "pulse/write_backlog.hpp"

namespace zc_capture_test {
namespace {

using zc_capture_macos::pulse::WriteBacklog;
constexpr std::uint64_t kWait = WriteBacklog::kWaitUsec;

std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<float> waiting(const WriteBacklog& b, std::size_t channels) {
  return {b.data(), b.data() + b.frames() * channels};
}

// A burst that came before the room keeps its order; beyond the capacity the newest frames stay.
TEST(WriteBacklog, KeepsABurstInOrderAndTheNewestBeyondItsCapacity) {
  WriteBacklog b(2, 4);
  b.push(ramp(4, 1).data(), 2, 0);   // frames (1,2) (3,4)
  b.push(ramp(4, 5).data(), 2, 10);  // frames (5,6) (7,8)
  b.drop_front(1);                   // the server took one
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{3, 4, 5, 6, 7, 8}));
  b.push(ramp(4, 9).data(), 2, 20);  // one over: (3,4) goes
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  b.push(ramp(10, 13).data(), 5, 30);  // more than it holds at once
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{15, 16, 17, 18, 19, 20, 21, 22}));
}

// Frames that keep waiting are a lasting surplus and go; a backlog that emptied in between
// starts its wait afresh.
TEST(WriteBacklog, ASurplusThatOutlastsTheWaitGoes) {
  WriteBacklog b(1, 100);
  b.push(ramp(10, 0).data(), 10, 1000);
  b.drop_front(5);
  b.push(ramp(10, 0).data(), 10, 1000 + kWait / 2);
  b.expire(1000 + kWait);
  EXPECT_EQ(b.frames(), 15u);
  b.expire(1000 + kWait + 1);
  EXPECT_EQ(b.frames(), 0u);

  b.push(ramp(10, 0).data(), 10, 5000);
  b.drop_front(10);
  b.push(ramp(10, 0).data(), 10, 5000 + kWait);
  b.expire(5000 + kWait + 10);
  EXPECT_EQ(b.frames(), 10u);
}

}  // namespace
}  // namespace zc_capture_test
