#pragma once
// The host clock and the one time line both devices share: sample time 0 is the host time at
// initialisation and the sample time advances at 48000 frames per second of host time. Reading is
// lock-free and safe from any thread once set_up_time_line has run.
#include <cstdint>

namespace zc_audio_driver {

// Host time in ticks: CLOCK_MONOTONIC nanoseconds unless a test clock is set.
std::uint64_t host_now();
// Fixes the anchor (now) and the ticks per frame; called once by Initialize.
void set_up_time_line();
// The start of the current zero-time-stamp period: its sample time and host time.
void zero_time_stamp(double* out_sample_time, std::uint64_t* out_host_time);

}  // namespace zc_audio_driver
