#pragma once
// The feed ring: nine stereo planes of 65536 frames that the Feed writes and the Mic reads at the
// same sample times. One writer (the Feed's IO thread) and any number of readers, all lock-free:
// frames are 8-byte atomics and the write end is published with release/acquire.
//
// A frame t is readable when it lies in [write end - 61440, write end) and at or after the
// "valid from" time; anything else reads as silence. A write that starts beyond the write end (a
// gap: the Feed stopped and started again) or far behind it moves "valid from" to its start, so
// frames of an earlier lap are never heard again.
#include <cstdint>

namespace zc_audio_driver {

constexpr std::int64_t kRingFrames = 65536;
constexpr std::int64_t kReadableFrames = kRingFrames - 4096;

// Stores `frames` frames of 18 interleaved float channels starting at sample time `start`.
void ring_write(std::int64_t start, const void* frames18, std::uint32_t frames);
// Fills `frames` stereo frames from plane `plane` (0-8) starting at sample time `start`.
void ring_read(int plane, std::int64_t start, void* out_stereo, std::uint32_t frames);

}  // namespace zc_audio_driver
