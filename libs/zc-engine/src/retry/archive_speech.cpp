/*
 * Turns archived segments into speech time ranges by feeding them in order through one chunker, so
 * speech that crosses a segment border is not cut there.
 */
#include "archive_speech.hpp"

#include <algorithm>
#include <span>

#include "../session/placed_chunker.hpp"
#include "zc_recorder/archive_reader.hpp"

namespace zc_engine::retry {

std::vector<SpeechRange> archive_speech(const std::vector<zc_recorder::SegmentInfo>& segments,
                                        const zc_core::config::VadConfig& vad) {
  constexpr std::uint64_t kSamplesPerMs = 16;
  session::PlacedChunker chunker(vad);
  std::vector<SpeechRange> out;
  auto keep = [&](const zc_vad::SpeechChunk& c) {
    out.push_back({static_cast<std::int64_t>(c.start_ms), static_cast<std::int64_t>(c.end_ms)});
  };
  for (const auto& segment : segments) {
    // The piece's position is in samples at 16 per ms, so a start of 1500 ms becomes 24000; a
    // negative start is clamped before the unsigned cast.
    session::AudioPiece piece{
        static_cast<std::uint64_t>(std::max<std::int64_t>(segment.start_ms, 0)) * kSamplesPerMs,
        zc_recorder::read_range(std::span(&segment, 1), segment.start_ms, segment.end_ms)};
    for (const auto& chunk : chunker.push(piece)) keep(chunk);
  }
  // Flushed once after the last segment, for speech still open when the archive ends.
  if (auto last = chunker.finish()) keep(*last);
  return out;
}

std::int64_t archive_end_ms(const std::vector<zc_recorder::SegmentInfo>& segments) {
  return segments.empty() ? 0 : segments.back().end_ms;
}

}  // namespace zc_engine::retry
