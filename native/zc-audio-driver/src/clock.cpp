#include "clock.hpp"

#include <time.h>

#include <atomic>

#include "hal/interface.hpp"
#include "state.hpp"

namespace zc_audio_driver {

namespace {

// The host clock's time base: ticks x numerator / denominator = nanoseconds.
constexpr std::uint64_t kTimeBaseNumerator = 1;
constexpr std::uint64_t kTimeBaseDenominator = 1;

std::atomic<hal::ClockFunction> gTestClock{nullptr};
std::atomic<void*> gTestClockContext{nullptr};

// Written once by Initialize before any IO thread runs; atomics keep the reads race-free anyway.
std::atomic<double> gHostTicksPerFrame{0.0};
std::atomic<std::uint64_t> gAnchorHostTime{0};

}  // namespace

std::uint64_t host_now() {
  if (hal::ClockFunction f = gTestClock.load(std::memory_order_acquire)) {
    return f(gTestClockContext.load(std::memory_order_acquire));
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

void set_up_time_line() {
  const double ticks =
      (double(kTimeBaseDenominator) / double(kTimeBaseNumerator)) * 1e9 / kSampleRate;
  gHostTicksPerFrame.store(ticks, std::memory_order_relaxed);
  gAnchorHostTime.store(host_now(), std::memory_order_relaxed);
}

void zero_time_stamp(double* out_sample_time, std::uint64_t* out_host_time) {
  const double period =
      gHostTicksPerFrame.load(std::memory_order_relaxed) * double(kZeroTimeStampPeriod);
  const std::uint64_t anchor = gAnchorHostTime.load(std::memory_order_relaxed);
  const double elapsed = double(host_now() - anchor);
  // Before Initialize the period is 0; the time line then stays at its origin.
  const std::uint64_t n = period > 0.0 ? std::uint64_t(elapsed / period) : 0;
  if (out_sample_time != nullptr) *out_sample_time = double(n * kZeroTimeStampPeriod);
  if (out_host_time != nullptr) *out_host_time = anchor + std::uint64_t(double(n) * period);
}

}  // namespace zc_audio_driver

extern "C" __attribute__((visibility("default"))) void HarkwellAudio_TestSetClock(
    hal::ClockFunction now, void* context) {
  zc_audio_driver::gTestClockContext.store(context, std::memory_order_release);
  zc_audio_driver::gTestClock.store(now, std::memory_order_release);
}
