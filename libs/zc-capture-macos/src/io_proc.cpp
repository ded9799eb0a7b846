/*
 * Carries audio from the system's callback to a consumer as mono float samples. io_proc() mixes
 * the first buffer down into scratch, pushes that to the ring and rings the bell once enough is
 * waiting; spawn_pump() pops blocks, cleans them and calls the consumer until told to stop. Frames
 * that do not fit are counted as dropped, so the callback does not wait for the pump.
 */
#include <chrono>
#include <cstring>
#include <vector>

#include "zc_audio/samples.hpp"
#include "zc_capture_macos/tap.hpp"

namespace zc_capture_macos::tap {

int io_proc(std::span<const AudioBuffer> input, void* client) noexcept {
  auto* ctx = static_cast<Ctx*>(client);
  if (ctx == nullptr) return 0;
  ctx->callbacks->fetch_add(1, std::memory_order_relaxed);
  if (input.empty() || input[0].byte_size == 0 || input[0].data == nullptr) return 0;
  const AudioBuffer& buffer = input[0];
  const std::size_t c = ctx->channels <= 1 ? 1 : static_cast<std::size_t>(ctx->channels);
  const std::size_t bytes = buffer.byte_size;
  float* scratch = ctx->scratch.get();

  // Decode the first buffer into mono frames; formats other than these are ignored.
  const auto mix = [&](auto* samples, std::size_t frames, float scale) -> bool {
    // A block larger than scratch is given up whole, and its frames are all counted as dropped.
    if (frames > kScratchFrames) {
      ctx->dropped->fetch_add(frames, std::memory_order_relaxed);
      return false;
    }
    // Mono and stereo, the usual layouts, get loops the compiler can vectorise.
    if (c == 1) {
      for (std::size_t i = 0; i < frames; ++i) scratch[i] = static_cast<float>(samples[i]) * scale;
    } else if (c == 2) {
      for (std::size_t i = 0; i < frames; ++i) {
        scratch[i] = (static_cast<float>(samples[2 * i]) * scale +
                      static_cast<float>(samples[2 * i + 1]) * scale) *
                     0.5f;
      }
    } else {
      const float n = static_cast<float>(c);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::size_t ch = 0; ch < c; ++ch)
          sum += static_cast<float>(samples[i * c + ch]) * scale;
        scratch[i] = sum / n;
      }
    }
    return true;
  };
  std::size_t frames = 0;
  if (ctx->is_float) {
    if (ctx->bits_per_channel != 32) return 0;
    // Whole frames only, a partial last one is cut off: 4096 bytes of stereo float give 4096 / 4 /
    // 2 = 512 frames.
    frames = bytes / 4 / c;
    if (!mix(static_cast<const float*>(buffer.data), frames, 1.0f)) return 0;
  } else if (ctx->bits_per_channel == 32) {
    frames = bytes / 4 / c;
    if (!mix(static_cast<const std::int32_t*>(buffer.data), frames, 1.0f / 2147483648.0f)) return 0;
  } else if (ctx->bits_per_channel == 16) {
    frames = bytes / 2 / c;
    // The scale maps -32768 to -1.0 and 32767 to just under 1.0.
    if (!mix(static_cast<const std::int16_t*>(buffer.data), frames, 1.0f / 32768.0f)) return 0;
  } else {
    return 0;
  }
  const std::size_t stored = ctx->ring->push(std::span<const float>(scratch, frames));
  if (stored < frames) ctx->dropped->fetch_add(frames - stored, std::memory_order_relaxed);
  if (ctx->bell && ctx->ring->size() >= ctx->wake_at) ctx->bell->ring();
  return 0;
}

void spawn_pump(const std::atomic<bool>& stop, SpscRing& ring, Doorbell& bell,
                const Consumer& consumer, std::uint32_t rate) {
  // A tenth of a second, 4800 samples at 48000 Hz; at least one, or a pop would have no room to
  // fill.
  std::vector<float> block(std::max<std::size_t>(rate / 10, 1));
  while (!stop.load()) {
    // Taken before the pop: taken after it, a ring arriving in between would count as already
    // seen, and the wait could run its full 40 ms with audio ready.
    const std::uint32_t rung = bell.rung();
    const std::size_t n = ring.pop(block);
    if (n == 0) {
      // The callback rings once a cycle is in; the limit hands on what stays below that.
      bell.wait(rung, std::chrono::milliseconds(40));
      continue;
    }
    // Audio from outside enters here: no NaN or infinity goes further.
    const std::span<float> samples(block.data(), n);
    zc_audio::zero_non_finite(samples);
    consumer(samples, rate);
  }
}

}  // namespace zc_capture_macos::tap
