/*
 * Takes one IO cycle through the driver's call table, in buffers the caller owns. An operation is
 * offered first and, if accepted, bracketed by begin and end calls that carry the same cycle
 * description. The Feed needs one operation; the Mic needs two in a row, and the second decides
 * which buffer holds the finished samples.
 */
#include "halsim/cycle.hpp"

#include "zc_audio_driver/devices.hpp"

namespace halsim {

using zc_audio_driver::kFeedId;
using zc_audio_driver::kFeedStreamId;
using zc_audio_driver::kMicId;
using zc_audio_driver::kMicStreamId;

// The current time lies one buffer after the input: an input time of 1024 with 512 frames gives
// 1536. All three stamps share one host time.
hal::IoCycleInfo cycle_info(std::uint64_t counter, std::uint32_t frames, double input_sample_time,
                            double output_sample_time, std::uint64_t host_time) {
  hal::IoCycleInfo info{};
  info.cycle_counter = counter;
  info.nominal_frames = frames;
  info.current_time = {input_sample_time + frames, host_time, 1.0, 0, 0};
  info.input_time = {input_sample_time, host_time, 1.0, 0, 0};
  info.output_time = {output_sample_time, host_time, 1.0, 0, 0};
  return info;
}

namespace {

// Runs `operation` if the driver will do it; answers whether it works in place.
bool run(hal::DriverRef driver, hal::ObjectId device, hal::ObjectId stream, std::uint32_t client,
         std::uint32_t operation, const hal::IoCycleInfo& cycle, void* main, void* secondary) {
  const hal::DriverInterface& ops = **driver;
  // With these starting values, an operation the driver leaves unanswered counts as refused.
  std::uint8_t will_do = 0, in_place = 1;
  ops.will_do_io_operation(driver, device, client, operation, &will_do, &in_place);
  // A refused operation counts as in place, so mic_cycle then returns main as the read step left
  // it.
  if (!will_do) return true;
  const std::uint32_t frames = cycle.nominal_frames;
  ops.begin_io_operation(driver, device, client, operation, frames, &cycle);
  ops.do_io_operation(driver, device, stream, client, operation, frames, &cycle, main,
                      in_place ? nullptr : secondary);
  ops.end_io_operation(driver, device, client, operation, frames, &cycle);
  return in_place != 0;
}

}  // namespace

void feed_cycle(hal::DriverRef driver, std::uint32_t client_id, const hal::IoCycleInfo& cycle,
                float* mix) {
  run(driver, kFeedId, kFeedStreamId, client_id, hal::kOpWriteMix, cycle, mix, nullptr);
}

const float* mic_cycle(hal::DriverRef driver, std::uint32_t client_id,
                       const hal::IoCycleInfo& cycle, float* main, float* secondary) {
  run(driver, kMicId, kMicStreamId, client_id, hal::kOpReadInput, cycle, main, nullptr);
  const bool in_place =
      run(driver, kMicId, kMicStreamId, client_id, hal::kOpProcessInput, cycle, main, secondary);
  return in_place ? main : secondary;
}

}  // namespace halsim
