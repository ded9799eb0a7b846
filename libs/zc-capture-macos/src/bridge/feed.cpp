/*
 * Carries the sound of a set of process objects into the driver's feed device. Feed::start makes a
 * tap, then a device joining that tap to the feed device, then an IO callback that copies input to
 * output and records the loudest sample in an atomic cell, which take_peak empties. Each handle is
 * stored as soon as it exists, so a start that throws halfway is undone by the destructor.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::bridge::driver {

namespace {

std::string new_uuid() {
  std::random_device device;
  std::mt19937_64 bits((std::uint64_t(device()) << 32) ^ device());
  const std::uint64_t hi = bits(), lo = bits();
  // Version 4 layout: a fixed 4 heads the third group, and 0x8000 with 14 random bits keeps the
  // fourth within 8000 to BFFF.
  return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0x0FFF, 0x8000 | ((lo >> 48) & 0x3FFF), lo & 0xFFFFFFFFFFFFull);
}

std::string failure(const char* prefix, const std::exception& e) {
  return std::string(prefix) + e.what();
}

}  // namespace

int feed_io(std::span<const AudioBuffer> input, std::span<const OutputBuffer> output,
            void* client) noexcept {
  if (client == nullptr) return 0;
  const OutputBuffer* out = nullptr;
  for (const OutputBuffer& b : output) {
    if (b.channels == kFeedChannels && b.data != nullptr) {
      out = &b;
      break;
    }
  }
  if (out == nullptr) return 0;
  const std::uint32_t frames = out->byte_size / (kFeedChannels * 4);
  auto* dst = static_cast<float*>(out->data);
  // Silence goes in first, so the early returns below and an input shorter than the output leave
  // no stale samples to be played.
  std::memset(dst, 0, std::size_t(frames) * kFeedChannels * 4);
  if (input.empty()) return 0;
  const AudioBuffer& in = input.back();
  if (in.channels == 0 || in.data == nullptr) return 0;
  const auto* src = static_cast<const float*>(in.data);
  // Whole frames only, and no more than the output holds: 4096 bytes of stereo input are 4096 / 4
  // / 2 = 512 frames.
  const std::uint32_t n = std::min(frames, in.byte_size / 4 / in.channels);
  // Mono goes to both sides; of more than two channels, the first two are used.
  const std::uint32_t right = in.channels == 1 ? 0 : 1;
  float peak = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float l = src[std::size_t(i) * in.channels];
    const float r = src[std::size_t(i) * in.channels + right];
    dst[std::size_t(i) * kFeedChannels] = l;
    dst[std::size_t(i) * kFeedChannels + 1] = r;
    // Comparing with a NaN is false and std::max then returns its first argument, so a NaN sample
    // does not replace the running peak, though it is still copied out.
    peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
  }
  // For non-negative floats the bit patterns order as the values do; a NaN's bits are above
  // every number's, so a NaN peak is kept out.
  if (!(peak <= std::numeric_limits<float>::max())) peak = std::isnan(peak) ? 0 : peak;
  auto* cell = static_cast<std::atomic<std::uint32_t>*>(client);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  // Keeps the maximum since the last take_peak: with 0.25 in the cell (0x3E800000), a cycle
  // peaking at 0.5 (0x3F000000) replaces it, and a quieter one leaves it.
  std::uint32_t seen = cell->load(std::memory_order_relaxed);
  while (seen < bits && !cell->compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
  return 0;
}

std::unique_ptr<Feed> Feed::start(std::shared_ptr<AudioSystem> audio,
                                  const std::vector<AudioObjectId>& objs, bool mute) {
  if (!device(*audio, kFeedUid)) throw zc_core::Error("Harkwell Mic is not installed");
  std::unique_ptr<Feed> feed(new Feed());
  feed->audio_ = audio;
  feed->objs_ = objs;
  feed->mute_ = mute;
  // From here on the destructor releases whatever was made.
  try {
    feed->tap_ = audio->create_tap(TapDescription{objs, true, mute, {}});
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("create bridge tap: ", e));
  }
  std::string tap_uid;
  try {
    tap_uid = audio->tap_uid(feed->tap_);
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("bridge tap uid: ", e));
  }
  TapDeviceDescription description;
  description.name = "Harkwell-bridge-feed";
  description.uid = new_uuid();
  description.tap_uid = tap_uid;
  description.main_subdevice = std::string(kFeedUid);
  try {
    feed->device_ = audio->create_tap_device(description);
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("aggregate device: ", e));
  }
  // Made before the IO callback, which holds its raw address from then on.
  feed->peak_ = std::make_unique<std::atomic<std::uint32_t>>(0);
  try {
    feed->io_proc_ = audio->create_duplex_io_proc(feed->device_, &feed_io, feed->peak_.get());
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("io proc: ", e));
  }
  try {
    audio->start_device(feed->device_, feed->io_proc_);
  } catch (const PlatformError& e) {
    // The device did not start, so the destructor must skip stop_device; it still destroys the
    // device and the tap.
    feed->io_proc_ = 0;
    throw zc_core::Error(failure("device start: ", e));
  }
  zc_runtime::logger("zc_capture_macos")
      ->info("audio bridge feed started objs={}", fmt::join(objs, ","));
  return feed;
}

Feed::~Feed() {
  if (!audio_) return;
  // The IO stops before the device goes, the cell is freed once no callback can write to it, and
  // the tap goes last because the device was built on it.
  if (device_ != kNoObject && io_proc_ != 0) audio_->stop_device(device_, io_proc_);
  if (device_ != kNoObject) audio_->destroy_tap_device(device_);
  peak_.reset();
  if (tap_ != kNoObject) audio_->destroy_tap(tap_);
}

void Feed::update_objs(const std::vector<AudioObjectId>& objs) {
  TapDescription description;
  try {
    description = audio_->tap_description(tap_);
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("bridge tap description: ", e));
  }
  // Only the process list changes; the rest of the description goes back as it was read. `objs_`
  // follows once the update has succeeded.
  description.processes = objs;
  try {
    audio_->set_tap_description(tap_, description);
  } catch (const PlatformError& e) {
    throw zc_core::Error(failure("update bridge tap: ", e));
  }
  objs_ = objs;
}

float Feed::take_peak() {
  // Reads and clears in one step, so a peak stored by the callback in between is not lost; zero
  // bits are 0.0f.
  return std::bit_cast<float>(peak_->exchange(0));
}

}  // namespace zc_capture_macos::bridge::driver
