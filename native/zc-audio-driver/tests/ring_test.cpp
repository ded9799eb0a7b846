// The feed ring as the Mic's clients hear it: the readable window, the write end, the valid-from
// time that a gap sets, and index arithmetic across the lap and below zero.
#include <cmath>

#include "driver_fixture.hpp"

namespace driver_test {
namespace {

constexpr std::uint32_t kPair1Client = 11;
constexpr std::uint32_t kPair0Client = 10;

class DriverRing : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    host->add_client(kMicId, {kPair0Client, 10, {}});
    host->add_client(kMicId, {kPair1Client, 11, {}});
    ASSERT_EQ(host->set_routing(routes({{"pid:11", 1}}).get()), hal::kOk);
  }

  // Feed frames whose plane k carries (t, -k) for frame t, written in blocks of 512 over [from,
  // to).
  void feed_span(std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; t += 512) {
      write(double(t), std::uint32_t(std::min<std::int64_t>(512, to - t)), stamp);
    }
  }
  static float stamp(std::int64_t t, std::uint32_t c) {
    return c % 2 == 0 ? float(t) : -float(c / 2);
  }

  // Left channel of plane 0 as heard by the pair-0 client at [start, start + frames).
  std::vector<float> left(double start, std::uint32_t frames) {
    const auto stereo = read(kPair0Client, start, frames);
    std::vector<float> out;
    for (std::size_t i = 0; i < stereo.size(); i += 2) out.push_back(stereo[i]);
    return out;
  }

  // Counts of frames that are silent and that carry their own time stamp.
  std::pair<int, int> silent_and_own(double start, std::uint32_t frames) {
    const auto l = left(start, frames);
    int silent = 0, own = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == 0.0f) ++silent;
      if (l[i] == float(std::int64_t(start) + std::int64_t(i))) ++own;
    }
    return {silent, own};
  }
};

TEST_F(DriverRing, EachClientHearsItsPlane) {
  write(1000, 512, [](std::int64_t, std::uint32_t c) {
    return c == 2 ? 0.25f : c == 3 ? -0.5f : c == 0 ? 0.75f : c == 1 ? 0.125f : 9.0f;
  });
  const auto pair1 = read(kPair1Client, 1000, 512);
  const auto pair0 = read(kPair0Client, 1000, 512);
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_EQ(pair1[2 * i], 0.25f);
    ASSERT_EQ(pair1[2 * i + 1], -0.5f);
    ASSERT_EQ(pair0[2 * i], 0.75f);
    ASSERT_EQ(pair0[2 * i + 1], 0.125f);
  }
  // Every plane k holds channels 2k+1 and 2k+2.
  host->add_client(kMicId, {20, 20, {}});
  for (int pair = 0; pair < kPairs; ++pair) {
    ASSERT_EQ(host->set_routing(routes({{"pid:20", pair}}).get()), hal::kOk);
    write(5000, 4, [](std::int64_t, std::uint32_t c) { return float(c + 1); });
    EXPECT_EQ(read(20, 5000, 1), std::vector<float>({float(2 * pair + 1), float(2 * pair + 2)}));
  }
}

TEST_F(DriverRing, ReadableWindowEdges) {
  feed_span(1000, 1512);  // write end 1512
  const auto l = left(1400, 512);
  for (std::size_t i = 0; i < l.size(); ++i) {
    ASSERT_EQ(l[i], 1400 + i < 1512 ? float(1400 + i) : 0.0f) << i;
  }

  feed_span(1512, 100000);  // write end 100000: 38560 is the oldest readable frame
  EXPECT_EQ(left(38559, 2), std::vector<float>({0.0f, 38560.0f}));
  EXPECT_EQ(left(99999, 2), std::vector<float>({99999.0f, 0.0f}));
}

TEST_F(DriverRing, WriteEndJumpsBackOnlyFromFarAhead) {
  feed_span(130000, 200000);
  write(150000, 512, stamp);  // 200000 - 150512 is within one lap: the end stays
  EXPECT_EQ(left(199999, 2), std::vector<float>({199999.0f, 0.0f}));

  write(5000, 512, stamp);  // more than a lap behind: the end becomes 5512
  EXPECT_EQ(left(5511, 2), std::vector<float>({5511.0f, 0.0f}));
  // What lies below the new write is from an earlier lap and stays silent.
  EXPECT_EQ(silent_and_own(4000, 1000), std::make_pair(1000, 0));
}

TEST_F(DriverRing, RestartAfterAGapNeverReplaysAnOldLap) {
  feed_span(0, 100000);
  // The Feed stops; 30000 frames later it starts again. The ring slots of [100000, 130000) still
  // hold frames of the previous lap.
  write(130000, 512, stamp);
  EXPECT_EQ(silent_and_own(100000, 30000), std::make_pair(30000, 0));
  EXPECT_EQ(silent_and_own(69072, 30928), std::make_pair(30928, 0));  // pre-stop frames too
  EXPECT_EQ(silent_and_own(130000, 512), std::make_pair(0, 512));
  // Contiguous writes keep everything since the restart readable.
  feed_span(130512, 140000);
  EXPECT_EQ(silent_and_own(130000, 10000), std::make_pair(0, 10000));
}

TEST_F(DriverRing, IndicesWrapAcrossTheLapAndBelowZero) {
  write(65534, 4, stamp);  // 65535 and 65536 sit at ring indices 65535 and 0
  EXPECT_EQ(left(65534, 4), std::vector<float>({65534, 65535, 65536, 65537}));
}

TEST_F(DriverRing, NegativeTimesJustAfterInitialization) {
  write(-1000, 512, stamp);
  EXPECT_EQ(silent_and_own(-1000, 512), std::make_pair(0, 512));
  EXPECT_EQ(left(-1, 2), std::vector<float>({0.0f, 0.0f}));  // never written
}

TEST_F(DriverRing, NothingHappensWithoutBuffersOrUsableTimes) {
  std::vector<float> mix(512 * kFeedChannels, 1.0f);
  std::vector<float> out(512 * 2, 7.0f);
  const auto cycle = halsim::cycle_info(0, 512, 0, 0, 0);
  const auto& o = ops();
  EXPECT_EQ(
      o.do_io_operation(driver, kFeedId, 5, 0, hal::kOpWriteMix, 512, nullptr, mix.data(), nullptr),
      hal::kOk);
  EXPECT_EQ(
      o.do_io_operation(driver, kFeedId, 5, 0, hal::kOpWriteMix, 512, &cycle, nullptr, nullptr),
      hal::kOk);
  EXPECT_EQ(
      o.do_io_operation(driver, kMicId, 3, 0, hal::kOpWriteMix, 512, &cycle, mix.data(), nullptr),
      hal::kOk);
  EXPECT_EQ(
      o.do_io_operation(driver, kFeedId, 5, 0, hal::kOpReadInput, 512, &cycle, out.data(), nullptr),
      hal::kOk);
  EXPECT_EQ(out, std::vector<float>(512 * 2, 7.0f));
  EXPECT_EQ(o.do_io_operation(driver, kMicStreamId, 3, 0, hal::kOpReadInput, 512, &cycle,
                              out.data(), nullptr),
            hal::kBadObject);
  // Nothing was written: the write end is still 0 and the ring silent.
  EXPECT_EQ(silent_and_own(-61440, 65536), std::make_pair(65536, 1));

  // A sample time that is not a number, or beyond any real one, writes nothing and reads silence.
  for (double t : {std::nan(""), double(INFINITY), -double(INFINITY), 1e300}) {
    write(t, 16, stamp);
    const auto heard = read(kPair1Client, t, 16);
    EXPECT_EQ(heard, std::vector<float>(32, 0.0f)) << t;
  }
  EXPECT_EQ(silent_and_own(-61440, 65536), std::make_pair(65536, 1));

  // ProcessInput without a secondary buffer fills the main buffer from the client's plane.
  write(100, 16, stamp);
  auto cycle_in = halsim::cycle_info(0, 16, 100, 132, 0);
  std::vector<float> main(32, 7.0f);
  o.do_io_operation(driver, kMicId, 3, kPair1Client, hal::kOpProcessInput, 16, &cycle_in,
                    main.data(), nullptr);
  EXPECT_EQ(main[0], 100.0f);
  EXPECT_EQ(main[1], -1.0f);
}

}  // namespace
}  // namespace driver_test
