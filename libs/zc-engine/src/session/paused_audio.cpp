/*
 * Builds WAV bytes for a recording from its archived segments followed by the pending samples,
 * which continue where the last segment ends. Both the whole recording and a time range are read
 * from the archive first, extended from the pending samples and then encoded by one helper, which
 * throws when no samples result.
 */
#include "zc_engine/session/paused_audio.hpp"

#include <algorithm>
#include <limits>

#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_recorder/archive_reader.hpp"

namespace zc_engine::session {
namespace {

// Sample index of `ms` after `origin_ms` at `rate`, clamped to [0, limit]; a product that would
// overflow saturates first.
std::size_t pending_index(std::int64_t ms, std::int64_t origin_ms, std::uint32_t rate,
                          std::size_t limit) {
  // Times before the origin count as the origin itself, which also keeps the cast to unsigned
  // valid.
  const std::int64_t delta = std::max<std::int64_t>(ms - origin_ms, 0);
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(delta), std::uint64_t{rate}, &product))
    product = std::numeric_limits<std::uint64_t>::max();
  // With an origin of 60000 ms and a rate of 48000, 61500 ms gives 1500 * 48000 / 1000 = 72000, or
  // the limit if fewer samples are pending.
  return static_cast<std::size_t>(std::min<std::uint64_t>(product / 1000, limit));
}

std::vector<std::uint8_t> to_wav(const std::vector<float>& samples, std::uint32_t rate,
                                 std::uint16_t bits) {
  if (samples.empty()) throw zc_core::Error("No audio recorded yet");
  return zc_audio::encode_wav_with_format(samples, zc_core::RecordingFormat{rate, bits});
}

}  // namespace

std::vector<std::uint8_t> PausedAudio::wav() const {
  std::vector<float> samples = zc_recorder::read_archive(segments, 0, std::nullopt).samples;
  samples.insert(samples.end(), pending.begin(), pending.end());
  return to_wav(samples, rate, bits);
}

std::vector<std::uint8_t> PausedAudio::range_wav(std::int64_t start_ms,
                                                 std::int64_t end_ms) const {
  std::vector<float> samples = zc_recorder::read_archive(segments, start_ms, end_ms).samples;
  const std::int64_t archived_end = segments.empty() ? 0 : segments.back().end_ms;
  const std::size_t a = pending_index(start_ms, archived_end, rate, pending.size());
  const std::size_t b = pending_index(end_ms, archived_end, rate, pending.size());
  // A range that ends inside the archive maps both ends to 0, and one that starts past the pending
  // audio maps both to its size; neither adds anything.
  if (a < b) {
    samples.insert(samples.end(), pending.begin() + static_cast<std::ptrdiff_t>(a),
                   pending.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return to_wav(samples, rate, bits);
}

}  // namespace zc_engine::session
