#pragma once
// One device cycle as an audio server runs it: for each operation the device will do, Begin, Do
// and End through the driver table. Plain functions that allocate nothing and take no lock, for
// the simulated IO threads, tests and benchmarks alike.
#include <cstdint>

#include "hal/interface.hpp"

namespace halsim {

// The cycle record for `frames` frames whose input starts at `input_sample_time` and whose output
// starts at `output_sample_time`.
hal::IoCycleInfo cycle_info(std::uint64_t counter, std::uint32_t frames, double input_sample_time,
                            double output_sample_time, std::uint64_t host_time);

// The Feed's cycle: WriteMix of `mix` (frames x 18 interleaved floats).
void feed_cycle(hal::DriverRef driver, std::uint32_t client_id, const hal::IoCycleInfo& cycle,
                float* mix);

// One Mic client's cycle: ReadInput into `main`, then ProcessInput with `secondary` when the
// driver does not process in place. Both hold frames x 2 floats. Returns the buffer that holds
// what the client hears.
const float* mic_cycle(hal::DriverRef driver, std::uint32_t client_id,
                       const hal::IoCycleInfo& cycle, float* main, float* secondary);

}  // namespace halsim
