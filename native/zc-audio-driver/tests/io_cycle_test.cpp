// The IO operations around the ring: zero time stamps, IO counts, which operations a device does,
// and how often IO is logged.
#include "driver_fixture.hpp"

namespace driver_test {
namespace {

using namespace hal;

// The clock counts 1e9 ticks a second, so one frame at 48000 Hz lasts about 20833.33 ticks and a
// period of 16384 frames about 341333333.33.
constexpr double kTicksPerFrame = 1e9 / 48000.0;
constexpr double kPeriod = kTicksPerFrame * 16384.0;

TEST_F(DriverTest, ZeroTimeStampsFollowTheHostClock) {
  const std::uint64_t anchor = host->now();  // the manual clock stands still since Initialize
  const struct {
    // Counted from the anchor, not from the row before. A stamp names the last period boundary
    // passed: 2.5 periods give sample 2 * 16384 = 32768. The row with 1000 periods shows that
    // fractions are kept, since adding up whole ticks of 341333333 would end 333 ticks short.
    std::uint64_t elapsed;
    double sample;
    std::uint64_t host_time;
  } cases[] = {
      {0, 0, anchor},
      {std::uint64_t(kPeriod) - 1, 0, anchor},
      {std::uint64_t(kPeriod) + 1, 16384, anchor + std::uint64_t(kPeriod)},
      {std::uint64_t(2.5 * kPeriod), 32768, anchor + std::uint64_t(2 * kPeriod)},
      {std::uint64_t(1000 * kPeriod) + 5, 16384000, anchor + std::uint64_t(1000 * kPeriod)},
  };
  std::uint64_t elapsed = 0;
  for (const auto& c : cases) {
    // The clock moves by steps, so only the difference to the previous row is added.
    host->advance(c.elapsed - elapsed);
    elapsed = c.elapsed;
    // Both devices must give the same stamp at the same moment, because the Feed writes the ring
    // and the Mic reads it at the same sample times.
    for (ObjectId device : {kMicId, kFeedId}) {
      double sample = -1;
      std::uint64_t host_time = 0, seed = 0;
      EXPECT_EQ(ops().get_zero_time_stamp(driver, device, 0, &sample, &host_time, &seed), kOk);
      EXPECT_EQ(sample, c.sample) << c.elapsed;
      EXPECT_EQ(host_time, c.host_time) << c.elapsed;
      EXPECT_EQ(seed, 1u);
    }
  }
  // Each out pointer may be null, but the object must be a device: a stream is refused even when
  // nothing is asked for.
  EXPECT_EQ(ops().get_zero_time_stamp(driver, kMicId, 0, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(ops().get_zero_time_stamp(driver, kMicStreamId, 0, nullptr, nullptr, nullptr),
            kBadObject);
}

TEST_F(DriverTest, IoCountsDriveIsRunning) {
  // Reads both properties afresh at each call, the Mic first and the Feed second.
  auto running = [&] {
    return std::make_pair(value<std::uint32_t>(kMicId, kPropIsRunning),
                          value<std::uint32_t>(kFeedId, kPropIsRunning));
  };
  // If this stop took the count to -1, the start that follows would only bring it back to 0 and
  // the Feed would not read as running.
  EXPECT_EQ(ops().stop_io(driver, kFeedId, 0), kOk);  // stays at 0
  EXPECT_EQ(running(), std::make_pair(0u, 0u));
  EXPECT_EQ(ops().start_io(driver, kFeedId, 0), kOk);
  EXPECT_EQ(running(), std::make_pair(0u, 1u));
  EXPECT_EQ(ops().start_io(driver, kMicId, 1), kOk);
  EXPECT_EQ(ops().start_io(driver, kMicId, 2), kOk);
  EXPECT_EQ(ops().stop_io(driver, kMicId, 1), kOk);
  // The Mic had two starts and one stop, so its count is 1 and it still runs.
  EXPECT_EQ(running(), std::make_pair(1u, 1u));
  EXPECT_EQ(ops().stop_io(driver, kMicId, 2), kOk);
  EXPECT_EQ(ops().stop_io(driver, kFeedId, 0), kOk);
  EXPECT_EQ(ops().stop_io(driver, kFeedId, 0), kOk);
  EXPECT_EQ(ops().start_io(driver, kMicId, 0), kOk);  // one start after the extra stop
  EXPECT_EQ(running(), std::make_pair(1u, 0u));
  EXPECT_EQ(ops().start_io(driver, kPlugInId, 0), kBadObject);
  EXPECT_EQ(ops().stop_io(driver, kFeedStreamId, 0), kBadObject);
}

TEST_F(DriverTest, WhichOperationsEachDeviceDoes) {
  // ProcessInput on the Mic is the one operation here that is not in place, which is why the
  // fixture hands a second buffer to the Mic's cycle. Operations a device does not do still report
  // in place.
  const struct {
    ObjectId device;
    std::uint32_t operation;
    std::uint8_t will_do, in_place;
  } cases[] = {
      {kFeedId, kOpWriteMix, 1, 1},     {kFeedId, kOpReadInput, 0, 1},
      {kFeedId, kOpProcessInput, 0, 1}, {kFeedId, fourcc("mout"), 0, 1},
      {kMicId, kOpReadInput, 1, 1},     {kMicId, kOpProcessInput, 1, 0},
      {kMicId, kOpWriteMix, 0, 1},      {kMicId, fourcc("mout"), 0, 1},
  };
  for (const auto& c : cases) {
    // 9 is neither answer, so a flag the driver fails to write shows up.
    std::uint8_t will_do = 9, in_place = 9;
    EXPECT_EQ(ops().will_do_io_operation(driver, c.device, 0, c.operation, &will_do, &in_place),
              kOk);
    EXPECT_EQ(will_do, c.will_do) << c.device << " " << c.operation;
    EXPECT_EQ(in_place, c.in_place) << c.device << " " << c.operation;
    // Begin and end accept the operations a device declines too, and they work without cycle
    // information.
    EXPECT_EQ(ops().begin_io_operation(driver, c.device, 0, c.operation, 16, nullptr), kOk);
    EXPECT_EQ(ops().end_io_operation(driver, c.device, 0, c.operation, 16, nullptr), kOk);
  }
  std::uint8_t flag = 0;
  EXPECT_EQ(ops().will_do_io_operation(driver, kMicId, 0, kOpReadInput, nullptr, nullptr), kOk);
  // IO belongs to the two devices, so the ids 3, 5 and 1 are refused.
  EXPECT_EQ(ops().will_do_io_operation(driver, 3, 0, kOpReadInput, &flag, &flag), kBadObject);
  EXPECT_EQ(ops().begin_io_operation(driver, 5, 0, kOpWriteMix, 16, nullptr), kBadObject);
  EXPECT_EQ(ops().end_io_operation(driver, 1, 0, kOpWriteMix, 16, nullptr), kBadObject);
}

TEST_F(DriverTest, IoLogLinesAreRationed) {
  host->add_client(kMicId, {7, 70, "com.example.app"});
  ASSERT_EQ(host->set_routing(routes({{"com.example.app", 2}}).get()), kOk);
  // Taken after the client and the route are set up, so that only lines from IO count.
  const std::uint64_t start = host->log_count();
  for (int i = 0; i < 10; ++i) read(7, 1000, 16);  // 20 operations of a known client
  // Each read does two operations, so the first two reads use up the four lines and the other
  // eight add none.
  EXPECT_EQ(host->log_count() - start, 4u);
  auto lines = host->log_lines();
  EXPECT_EQ(lines[start], "ReadInput client 7 known 1 pair 2 time 1000 frames 16");
  EXPECT_EQ(lines[start + 1], "ProcessInput client 7 known 1 pair 2 time 1000 frames 16");

  // Clients the table lacks share one count: the first four, then one in 10,000.
  for (int i = 0; i < 10001; ++i) read(555 + i % 3, -512, 16);  // 20,002 operations
  // Counted from 0, operations 0 to 3, 10000 and 20000 are logged. Operation 10000 is the
  // ReadInput of pass 5000, and 5000 % 3 = 2 makes that client 557. Operation 20000 belongs to
  // pass 10000, which is client 556. With a count for each client there would be far more than
  // four lines at the start.
  EXPECT_EQ(host->log_count() - start, 4u + 4u + 2u);
  lines = host->log_lines();
  EXPECT_EQ(lines[start + 4], "ReadInput client 555 known 0 pair 0 time -512 frames 16");
  EXPECT_EQ(lines[start + 5], "ProcessInput client 555 known 0 pair 0 time -512 frames 16");
  EXPECT_EQ(lines[start + 8], "ReadInput client 557 known 0 pair 0 time -512 frames 16");
  EXPECT_EQ(lines[start + 9], "ReadInput client 556 known 0 pair 0 time -512 frames 16");
}

}  // namespace
}  // namespace driver_test
