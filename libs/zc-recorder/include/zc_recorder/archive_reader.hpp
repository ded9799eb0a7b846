#pragma once
// Reads a recording's audio back from its archive segments, in the recording's own format or as
// mono 16 kHz. Reads only complete files; safe to run on any thread while the writer adds segments.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zc_recorder/segment.hpp"

namespace zc_recorder {

struct ArchiveAudio {
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  std::vector<float> samples;
};

// The samples of [from_ms, to_ms) (to the end without `to_ms`) from segments given in index
// order. Only segments that overlap the range are decoded. Returns the first decoded segment's
// rate and depth, or 16,000 Hz / 16 bits with no samples when none overlaps. Throws
// zc_core::Error on an undecodable segment or "Archive format changed during recording".
// Digests and sizes are not checked.
ArchiveAudio read_archive(std::span<const SegmentInfo> segments, std::int64_t from_ms,
                          std::optional<std::int64_t> to_ms);

// Mono 16 kHz samples of [from_ms, to_ms); empty without opening a file when from_ms >= to_ms.
// Throws as read_archive().
std::vector<float> read_range(std::span<const SegmentInfo> segments, std::int64_t from_ms,
                              std::int64_t to_ms);

}  // namespace zc_recorder
