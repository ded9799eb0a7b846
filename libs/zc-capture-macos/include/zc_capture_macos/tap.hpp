#pragma once
// ProcessTap: one running process tap. The sound of a set of process objects, mixed down to mono,
// is read through a private tap device whose real-time IO callback (io_proc) mixes each cycle
// into a 2-second single-producer single-consumer ring; the pump thread "zc-tap-pump" hands the
// samples to a consumer callback in blocks of at most 100 ms. Dropping the tap tears it down in a
// fixed order and returns after the pump has ended. The owner uses it from one thread; its
// counters may be read from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zc_capture_macos/audio_system.hpp"
#include "zc_capture_macos/clock.hpp"
#include "zc_capture_macos/doorbell.hpp"
#include "zc_capture_macos/spsc_ring.hpp"

namespace zc_capture_macos::tap {

// Called on the pump thread with mono samples at the tap's rate; must be safe to call there while
// the owner runs elsewhere.
using Consumer = std::function<void(std::span<const float> samples, std::uint32_t rate)>;
// Called once with the tap's rate on the thread that starts the tap, before its audio flows: the
// place for work that must not hold the pump once sound comes. Returns the samples the consumer
// takes at a time, which wake the pump (0: any, and a 10 ms cycle wakes it).
using Prepare = std::function<std::size_t(std::uint32_t rate)>;

inline constexpr std::size_t kScratchFrames = 16384;

// What the IO callback works with; owned by the ProcessTap at a fixed address.
struct Ctx {
  std::unique_ptr<float[]> scratch;  // kScratchFrames mono samples, zero-filled, allocated once
  std::shared_ptr<SpscRing> ring;    // the callback is its only producer
  // Rung when a push leaves at least `wake_at` samples in the ring (none: the pump is not woken).
  std::shared_ptr<Doorbell> bell;
  std::size_t wake_at = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::uint64_t channels = 1;
  std::uint32_t bits_per_channel = 32;
  bool is_float = true;
};

// The IO callback: counts the call, decodes the first buffer (32-bit float, or 32- or 16-bit
// integers), mixes each frame to mono into the scratch buffer and pushes it into the ring, and
// rings the bell once the ring holds `wake_at` samples; samples without room are counted as dropped. A cycle longer than the scratch buffer is
// dropped whole. Always returns 0; takes no lock, allocates nothing.
int io_proc(std::span<const AudioBuffer> input, void* client) noexcept;

// The pump loop: until `stop` is set (ring the bell after setting it), takes up to rate / 10
// samples out of the ring and calls the consumer with them at once, or waits for the bell, at most
// 40 ms, when the ring is empty. Runs on the calling thread.
void spawn_pump(const std::atomic<bool>& stop, SpscRing& ring, Doorbell& bell,
                const Consumer& consumer, std::uint32_t rate);

class ProcessTap {
 public:
  // Taps `process_objects` (mixed to mono; muted on their own output when `mute`), reading
  // through the private device "Harkwell-" + `name`. On return the IO callback and the pump
  // thread run. Throws zc_core::Error: "no process objects to tap", "create tap: {}",
  // "tap format: {}", "invalid process tap audio format ({} Hz, {} channels)", "tap uid: {}",
  // "aggregate device: {}", "io proc: {}", "device start: {}"; a failed start leaves nothing
  // behind. `prepare`, when given, runs once the rate is known and before the device starts.
  static std::unique_ptr<ProcessTap> start(std::shared_ptr<AudioSystem> audio,
                                           std::shared_ptr<Clock> clock,
                                           const std::vector<AudioObjectId>& process_objects,
                                           const std::string& name, bool mute, Consumer consumer,
                                           const Prepare& prepare = {});

  ProcessTap(const ProcessTap&) = delete;
  ProcessTap& operator=(const ProcessTap&) = delete;
  // Stops the pump (a consumer call in progress completes first), then the IO, then releases the
  // device, the context and the tap.
  ~ProcessTap();

  Instant created_at() const { return created_at_; }
  std::uint64_t callback_count() const { return callbacks_->load(); }
  std::uint64_t dropped_count() const { return dropped_->load(); }
  std::uint32_t sample_rate() const { return sample_rate_; }
  AudioObjectId tap_id() const { return tap_; }

 private:
  ProcessTap() = default;

  std::shared_ptr<AudioSystem> audio_;
  AudioObjectId device_ = kNoObject;
  IoProcId io_proc_id_ = 0;
  std::unique_ptr<Ctx> ctx_;
  AudioObjectId tap_ = kNoObject;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread pump_;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  Instant created_at_{};
  std::uint32_t sample_rate_ = 0;
};

}  // namespace zc_capture_macos::tap
