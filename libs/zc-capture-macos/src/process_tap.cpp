/*
 * Builds a running process tap in steps: a tap over the given processes, a device that carries it,
 * an io proc on that device and a pump thread that serves the consumer. The io proc reaches the
 * ring and the bell through Ctx, and the pump thread shares both. Until start has finished, a
 * local guard owns the tap and the device; afterwards the ProcessTap does, and its destructor
 * takes everything down in a fixed order.
 */
#include <fmt/format.h>

#include <random>

#include "threads.hpp"
#include "zc_capture_macos/tap.hpp"
#include "zc_runtime/log.hpp"

namespace zc_capture_macos::tap {

namespace {

// A random (version 4) UUID in upper-case text.
std::string fresh_uid() {
  // One generator per thread, seeded once, so concurrent starts need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // Puts the version digit at the head of the third group: low bits 0xABCD become 0x4BCD.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, A or B: 0xFFFF becomes
  // 0xBFFF.
  lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace

std::unique_ptr<ProcessTap> ProcessTap::start(std::shared_ptr<AudioSystem> audio,
                                              std::shared_ptr<Clock> clock,
                                              const std::vector<AudioObjectId>& process_objects,
                                              const std::string& name, bool mute,
                                              Consumer consumer, const Prepare& prepare) {
  if (process_objects.empty()) throw zc_core::Error("no process objects to tap");
  const auto fail = [](const char* step, const PlatformError& e) {
    return zc_core::Error(fmt::format("{}: {}", step, e.what()));
  };

  TapDescription description;
  description.processes = process_objects;
  description.muted = mute;
  description.name = "Harkwell-" + name;
  AudioObjectId tap = kNoObject;
  try {
    tap = audio->create_tap(description);
  } catch (const PlatformError& e) {
    throw fail("create tap", e);
  }
  // From here on, every failure releases what the steps before it made.
  struct Release {
    // Starts with the tap alone; the device id is filled in once the device exists. The device
    // goes first because it was made from the tap.
    AudioSystem& audio;
    AudioObjectId tap = kNoObject, device = kNoObject;
    ~Release() {
      if (device != kNoObject) audio.destroy_tap_device(device);
      if (tap != kNoObject) audio.destroy_tap(tap);
    }
  } release{*audio, tap};

  StreamFormat format;
  try {
    format = audio->tap_format(tap);
  } catch (const PlatformError& e) {
    throw fail("tap format", e);
  }
  // The cast drops a fraction, so 7999.9 Hz counts as 7999 and is refused below.
  const auto rate = static_cast<std::uint32_t>(format.sample_rate);
  if (rate < 8000 || format.channels == 0) {
    throw zc_core::Error(fmt::format("invalid process tap audio format ({} Hz, {} channels)", rate,
                                     format.channels));
  }
  std::string tap_uid;
  try {
    tap_uid = audio->tap_uid(tap);
  } catch (const PlatformError& e) {
    throw fail("tap uid", e);
  }
  TapDeviceDescription device_description;
  device_description.name = "Harkwell-" + name;
  device_description.uid = fresh_uid();
  device_description.tap_uid = tap_uid;

  std::unique_ptr<ProcessTap> self(new ProcessTap());
  self->callbacks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  self->dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // At 48000 Hz this is 2 × 48000 = 96000 entries.
  auto ring = std::make_shared<SpscRing>(2 * static_cast<std::size_t>(rate));
  self->ctx_ = std::make_unique<Ctx>();
  self->ctx_->scratch = std::make_unique<float[]>(kScratchFrames);  // value-initialised: zeros
  self->ctx_->ring = ring;
  self->ctx_->bell = std::make_shared<Doorbell>();
  // What the consumer takes at a time wakes the pump, else a cycle's worth: one source alone comes
  // a delivery at a time, and waiting for more would hold each delivery back until the next.
  self->ctx_->wake_at = std::max<std::size_t>(rate / 100, 1);
  self->ctx_->callbacks = self->callbacks_;
  self->ctx_->dropped = self->dropped_;
  self->ctx_->channels = format.channels;
  self->ctx_->bits_per_channel = format.bits_per_channel;
  self->ctx_->is_float = format.is_float;

  try {
    release.device = audio->create_tap_device(device_description);
  } catch (const PlatformError& e) {
    throw fail("aggregate device", e);
  }
  try {
    // The io proc gets a bare pointer to Ctx, so Ctx has to stay alive and in place for as long as
    // the device may call it.
    self->io_proc_id_ = audio->create_io_proc(release.device, &io_proc, self->ctx_.get());
  } catch (const PlatformError& e) {
    throw fail("io proc", e);
  }
  // The ring holds two seconds: what the consumer makes ready at its first call (a resampler's
  // measured plans) can take longer than that on a busy machine, and the sound meanwhile is lost.
  if (prepare) {
    // Set before the device starts, while no io proc call can be reading the field yet. A result
    // of 0 keeps the default.
    if (const std::size_t chunk = prepare(rate)) self->ctx_->wake_at = chunk;
  }
  try {
    audio->start_device(release.device, self->io_proc_id_);
  } catch (const PlatformError& e) {
    throw fail("device start", e);
  }

  self->stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread holds its own shares of the stop flag, ring and bell, and takes the consumer
    // over.
    self->pump_ = std::thread([stop = self->stop_, ring, bell = self->ctx_->bell,
                               consumer = std::move(consumer), rate] {
      detail::name_this_thread("zc-tap-pump");
      spawn_pump(*stop, *ring, *bell, consumer, rate);
    });
  } catch (const std::system_error& e) {
    // The guard only destroys the device and the tap, so the running device has to be stopped
    // here.
    audio->stop_device(release.device, self->io_proc_id_);
    throw zc_core::Error(fmt::format("pump thread: {}", e.what()));
  }
  zc_runtime::logger("zc_capture_macos")->info("process tap started sample_rate={}", rate);

  self->audio_ = std::move(audio);
  self->tap_ = tap;
  self->device_ = release.device;
  self->sample_rate_ = rate;
  self->created_at_ = clock->now();
  // Ownership has passed to the new object; clearing the ids keeps the guard from destroying a
  // live tap on return.
  release.tap = release.device = kNoObject;
  return self;
}

ProcessTap::~ProcessTap() {
  // The flag is set before the bell rings, so a pump woken by the bell finds it set; without the
  // ring, join could wait on a sleeping pump.
  if (stop_) stop_->store(true);
  if (ctx_ && ctx_->bell) ctx_->bell->ring();
  if (pump_.joinable()) pump_.join();
  // audio_ is set only after the last step of start that reports a failure; without it, the guard
  // in start releases the device and the tap.
  if (!audio_) return;
  audio_->stop_device(device_, io_proc_id_);
  audio_->destroy_tap_device(device_);
  // Freed only after the device is stopped and destroyed, because the io proc was given this
  // pointer.
  ctx_.reset();
  audio_->destroy_tap(tap_);
}

}  // namespace zc_capture_macos::tap
