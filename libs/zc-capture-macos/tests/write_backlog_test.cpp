// Frames a playback stream holds back until the server reports room for them, and the level the
// stream plays at.
#include <gtest/gtest.h>

#include <vector>

#include "audio_checks.hpp"
#include "pulse/write_backlog.hpp"

namespace zc_capture_test {
namespace {

using zc_capture_macos::pulse::WriteBacklog;
constexpr std::uint64_t kWindow = WriteBacklog::kWindowUsec;

std::vector<float> waiting(const WriteBacklog& b, std::size_t channels) {
  return {b.data(), b.data() + b.frames() * channels};
}

// A burst that came before the room keeps its order; beyond the capacity the newest frames stay.
TEST(WriteBacklog, KeepsABurstInOrderAndTheNewestBeyondItsCapacity) {
  WriteBacklog b(2, 4, 0);
  b.push(ramp(4, 1).data(), 2);  // frames (1,2) (3,4)
  b.push(ramp(4, 5).data(), 2);  // frames (5,6) (7,8)
  b.drop_front(1);               // the server took one
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{3, 4, 5, 6, 7, 8}));
  b.push(ramp(4, 9).data(), 2);  // one over: (3,4) goes
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  b.push(ramp(10, 13).data(), 5);  // more than it holds at once
  EXPECT_EQ(waiting(b, 2), (std::vector<float>{15, 16, 17, 18, 19, 20, 21, 22}));
}

// Over one window (margin 5 frames) frames wait and the server takes some: only what waited all
// through the window goes, the oldest first, and only beyond the margin.
TEST(WriteBacklog, WhatWaitedAWholeWindowGoes) {
  struct Case {
    const char* what;
    std::size_t first;  // frames 0, 1, ... waiting at the window's start
    std::size_t taken;  // by the server midway
    std::size_t more;   // frames 100, 101, ... pushed midway
    std::uint64_t end;  // when the window is looked at last
    std::vector<float> left;
  };
  const std::vector<float> more_20 = ramp(20, 100);
  const Case cases[] = {
      {"waited all through", 30, 0, 0, kWindow, {}},
      {"taken in between", 30, 30, 20, kWindow, more_20},
      {"part waited all through", 20, 12, 20, kWindow, more_20},
      {"within the margin", 5, 0, 0, kWindow, ramp(5, 0)},
      {"window not over", 30, 0, 0, kWindow - 1, ramp(30, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBacklog b(1, 100, 5);
    b.push(ramp(c.first, 0).data(), c.first);
    b.observe(1000);
    b.drop_front(c.taken);
    b.push(ramp(c.more, 100).data(), c.more);
    b.observe(1000 + kWindow / 2);
    b.observe(1000 + c.end);
    EXPECT_EQ(waiting(b, 1), c.left);
  }
}

// Each window starts afresh: frames that came after a surplus went are not counted against the
// next window until they too waited all through it. A new stream's window starts at its first
// look.
TEST(WriteBacklog, EachWindowStartsAfresh) {
  WriteBacklog b(1, 100, 5);
  b.push(ramp(30, 0).data(), 30);
  b.observe(0);
  b.observe(kWindow);  // the 30 go
  b.push(ramp(30, 100).data(), 30);
  b.observe(kWindow + kWindow / 2);
  b.drop_front(25);
  b.observe(2 * kWindow);  // 5 waited all through: within the margin
  EXPECT_EQ(b.frames(), 5u);

  b.clear();
  b.push(ramp(30, 0).data(), 30);
  b.observe(10 * kWindow);  // a new window, not the end of an old one
  EXPECT_EQ(b.frames(), 30u);
  b.observe(11 * kWindow);
  EXPECT_EQ(b.frames(), 0u);
}

}  // namespace
}  // namespace zc_capture_test
