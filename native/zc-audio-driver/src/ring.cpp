#include "ring.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "state.hpp"

namespace zc_audio_driver {

namespace {

constexpr std::int64_t kRingMask = kRingFrames - 1;
constexpr std::size_t kFeedFrameBytes = kFeedChannels * sizeof(float);
constexpr std::size_t kStereoFrameBytes = 2 * sizeof(float);

std::atomic<std::uint64_t> gRing[kPairs][kRingFrames];
std::atomic<std::int64_t> gWriteEnd{0};
// Frames before this time are never readable; INT64_MIN until a write leaves a gap.
std::atomic<std::int64_t> gValidFrom{INT64_MIN};

std::size_t ring_index(std::int64_t t) {
  return std::size_t(t & kRingMask);
}

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

void ring_write(std::int64_t start, const void* frames18, std::uint32_t frames) {
  const std::int64_t end = start + frames;
  // The Feed's IO thread is the only writer, so this load sees the latest write end.
  const std::int64_t w = gWriteEnd.load(std::memory_order_relaxed);
  const bool moves_back = w - end > kRingFrames;
  // Stored before any frame of this write, and every frame is a release store: a reader that
  // takes one of the new frames (an acquire load) and then looks at gValidFrom again sees the
  // change and drops its read. On x86 these orderings cost nothing.
  if (start > w || moves_back) gValidFrom.store(start, std::memory_order_relaxed);
  // Plane by plane, in runs that do not cross the end of the ring, so that each plane's frames
  // are stored in address order.
  const auto* src = static_cast<const unsigned char*>(frames18);
  std::uint32_t done = 0;
  while (done < frames) {
    const std::size_t first = ring_index(start + done);
    const std::uint32_t run =
        std::uint32_t(std::min<std::int64_t>(frames - done, kRingFrames - std::int64_t(first)));
    const unsigned char* from = src + std::size_t(done) * kFeedFrameBytes;
    for (int k = 0; k < kPairs; ++k) {
      std::atomic<std::uint64_t>* to = gRing[k] + first;
      const unsigned char* channel = from + k * kStereoFrameBytes;
#pragma GCC unroll 8
      for (std::uint32_t i = 0; i < run; ++i) {
        std::uint64_t v;
        std::memcpy(&v, channel + i * kFeedFrameBytes, sizeof(v));
        to[i].store(v, std::memory_order_release);
      }
    }
    done += run;
  }
  if (end > w || moves_back) gWriteEnd.exchange(end, std::memory_order_release);
}

void ring_read(int plane, std::int64_t start, void* out_stereo, std::uint32_t frames) {
  auto* out = static_cast<unsigned char*>(out_stereo);
  const std::int64_t w = gWriteEnd.load(std::memory_order_acquire);
  const std::int64_t valid_from = gValidFrom.load(std::memory_order_acquire);
  const std::int64_t end = start + frames;
  const std::int64_t lo = w - kReadableFrames > valid_from ? w - kReadableFrames : valid_from;
  // [start, a) and [b, end) are silence, [a, b) comes from the ring.
  const std::int64_t a = clamp(lo, start, end);
  const std::int64_t b = clamp(w, a, end);
  std::memset(out, 0, std::size_t(a - start) * kStereoFrameBytes);
  const std::atomic<std::uint64_t>* p = gRing[plane];
  for (std::int64_t t = a; t < b; ++t) {
    const std::uint64_t v = p[ring_index(t)].load(std::memory_order_acquire);
    std::memcpy(out + (t - start) * kStereoFrameBytes, &v, sizeof(v));
  }
  std::memset(out + (b - start) * kStereoFrameBytes, 0, std::size_t(end - b) * kStereoFrameBytes);
  if (b > a && gValidFrom.load(std::memory_order_relaxed) != valid_from) {
    // The Feed restarted while these frames were copied; some may be of the new lap.
    std::memset(out + (a - start) * kStereoFrameBytes, 0, std::size_t(b - a) * kStereoFrameBytes);
  }
}

}  // namespace zc_audio_driver
