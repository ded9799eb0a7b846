// The simulated IO threads: each runs its device's cycles on the boundaries of its IO buffer,
// timed from the driver's zero time stamps. A cycle at sample time s reads the Mic's input for
// [s - frames, s) and writes the Feed's output for [s + frames, s + 2 frames).
#include <array>
#include <cmath>
#include <vector>

#include "halsim/cycle.hpp"
#include "host_impl.hpp"
#include "zc_audio_driver/devices.hpp"
#include "zc_core/error.hpp"

namespace halsim {

namespace {

using zc_audio_driver::kFeedChannels;
using zc_audio_driver::kFeedId;
using zc_audio_driver::kMicChannels;
using zc_audio_driver::kMicId;

constexpr double kTicksPerFrame = 1e9 / zc_audio_driver::kSampleRate;

std::unique_ptr<DeviceRunner> make_runner(std::uint32_t frames) {
  if (frames == 0) throw zc_core::Error("An IO buffer needs at least one frame");
  auto runner = std::make_unique<DeviceRunner>();
  runner->frames = frames;
  return runner;
}

// The server starts the device's IO before its IO thread runs and stops it after.
void launch(Host::Impl& impl, hal::DriverRef driver, DeviceRunner& runner, bool mic) {
  (*driver)->start_io(driver, mic ? kMicId : kFeedId, 0);
  // Attached before the thread starts, so that a manual advance() waits for its first cycle.
  impl.pacer.attach(&runner.waiter);
  runner.thread = std::thread([&impl, driver, &runner, mic] {
    run_device(impl, driver, runner, mic);
    impl.pacer.detach(&runner.waiter);
  });
}

void finish(Host::Impl& impl, hal::DriverRef driver, std::unique_ptr<DeviceRunner>& runner,
            bool mic) {
  if (!runner) return;
  runner->stop = true;
  impl.pacer.wake();
  if (runner->thread.joinable()) runner->thread.join();
  runner.reset();
  (*driver)->stop_io(driver, mic ? kMicId : kFeedId, 0);
}

}  // namespace

void run_device(Host::Impl& impl, hal::DriverRef driver, DeviceRunner& runner, bool mic) {
  const hal::DriverInterface& ops = **driver;
  const hal::ObjectId device = mic ? kMicId : kFeedId;
  const std::uint32_t frames = runner.frames;
  std::vector<float> main(std::size_t(frames) * (mic ? kMicChannels : kFeedChannels));
  std::vector<float> secondary(std::size_t(frames) * kMicChannels);
  std::array<std::uint32_t, kMaxMicClients> ids{};

  double zero_sample = 0;
  std::uint64_t zero_host = 0, seed = 0;
  ops.get_zero_time_stamp(driver, device, 0, &zero_sample, &zero_host, &seed);
  // The first cycle is the next buffer boundary strictly after now, so that with the manual
  // clock nothing runs before the first advance().
  const double now_sample =
      zero_sample + (double(impl.pacer.now()) - double(zero_host)) / kTicksPerFrame;
  std::int64_t s = (std::int64_t(std::floor(now_sample / frames)) + 1) * std::int64_t(frames);

  for (std::uint64_t counter = 0;; ++counter) {
    ops.get_zero_time_stamp(driver, device, 0, &zero_sample, &zero_host, &seed);
    const std::uint64_t due =
        zero_host + std::uint64_t(std::llround((double(s) - zero_sample) * kTicksPerFrame));
    if (!impl.pacer.wait_until(&runner.waiter, due, runner.stop)) break;
    const hal::IoCycleInfo cycle =
        cycle_info(counter, frames, double(s - frames), double(s + frames), due);
    if (mic) {
      std::size_t n = 0;
      {
        std::lock_guard lock(impl.mu);
        for (const auto& [dev, client] : impl.clients) {
          if (dev == kMicId && n < ids.size()) ids[n++] = client.id;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        const float* heard = mic_cycle(driver, ids[i], cycle, main.data(), secondary.data());
        if (runner.sink) runner.sink(ids[i], s - frames, heard, frames);
      }
    } else {
      if (runner.source) {
        runner.source(s + frames, main.data(), frames);
      } else {
        std::fill(main.begin(), main.end(), 0.0f);
      }
      feed_cycle(driver, 0, cycle, main.data());
    }
    s += frames;
  }
}

void Host::start_feed(std::uint32_t frames, FeedSource source) {
  if (impl_->feed) throw zc_core::Error("The Feed is already running");
  impl_->feed = make_runner(frames);
  impl_->feed->source = std::move(source);
  launch(*impl_, driver_, *impl_->feed, false);
}

void Host::stop_feed() {
  finish(*impl_, driver_, impl_->feed, false);
}

void Host::start_mic(std::uint32_t frames, MicSink sink) {
  if (impl_->mic) throw zc_core::Error("The Mic is already running");
  impl_->mic = make_runner(frames);
  impl_->mic->sink = std::move(sink);
  launch(*impl_, driver_, *impl_->mic, true);
}

void Host::stop_mic() {
  finish(*impl_, driver_, impl_->mic, true);
}

}  // namespace halsim
