// A speech chunk's way into transcription, and the page-caption test that spares it.
#include "task.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine::session {

namespace {

// Chunks at least this much covered by page captions need no transcription.
constexpr double kCaptionCoverage = 0.8;

}  // namespace

double caption_coverage(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                        std::int64_t start_ms, std::int64_t end_ms) {
  if (end_ms <= start_ms) return 0.0;
  std::int64_t covered = 0;
  for (const auto& [from, to] : ranges)
    covered += std::max<std::int64_t>(0, std::min(end_ms, to) - std::max(start_ms, from));
  return static_cast<double>(covered) / static_cast<double>(end_ms - start_ms);
}

bool covered_by_captions(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                         const zc_vad::SpeechChunk& chunk) {
  const auto start = static_cast<std::int64_t>(chunk.start_ms);
  const auto end = static_cast<std::int64_t>(chunk.end_ms);
  return end > start && caption_coverage(ranges, start, end) >= kCaptionCoverage;
}

void SessionTask::submit(const zc_vad::SpeechChunk& chunk, zc_asr::Pass pass, bool corrected) {
  if (page_transcribes(chunk)) {
    zc_runtime::logger("zc_engine")
        ->debug("chunk covered by platform subtitles; no ASR session={} start_ms={}", id,
                chunk.start_ms);
    return;
  }
  jobs->submit(chunk, pass, corrected);
}

}  // namespace zc_engine::session
