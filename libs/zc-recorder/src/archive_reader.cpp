/*
 * Joins the audio of a time range from several segments. Each segment touching the range is
 * decoded whole, cut to the range and appended in the order given, so the caller's order becomes
 * the order of the audio. The first segment decoded sets the rate and depth the others must match,
 * even if it adds no samples. The 16 kHz read takes this joined audio and resamples it in one
 * pass.
 */
#include "zc_recorder/archive_reader.hpp"

#include <algorithm>

#include "sample_offsets.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_core/error.hpp"
#include "zc_recorder/flac.hpp"

namespace zc_recorder {

using detail::offset_samples;

ArchiveAudio read_archive(std::span<const SegmentInfo> segments, std::int64_t from_ms,
                          std::optional<std::int64_t> to_ms) {
  ArchiveAudio out;
  bool first_read = true;
  for (const SegmentInfo& seg : segments) {
    // A segment ending exactly at from_ms is still read: rounding of its end may leave samples
    // at or after from_ms.
    if (seg.end_ms < from_ms) continue;
    if (to_ms && seg.start_ms >= *to_ms) continue;
    DecodedAudio decoded = decode_flac(seg.path);
    if (first_read) {
      out.sample_rate = decoded.sample_rate;
      out.bits = decoded.bits;
      first_read = false;
    } else if (decoded.sample_rate != out.sample_rate || decoded.bits != out.bits) {
      throw zc_core::Error("Archive format changed during recording");
    }
    const std::uint64_t n = decoded.samples.size();
    const std::uint64_t first = offset_samples(from_ms, seg.start_ms, decoded.sample_rate);
    std::uint64_t last = n;
    // Cut only when the range ends inside this segment. Otherwise the decoded count decides, so
    // samples that the rounding of end_ms leaves out are still kept.
    if (to_ms && *to_ms < seg.end_ms) {
      last = std::min(n, offset_samples(*to_ms, seg.start_ms, decoded.sample_rate));
    }
    const std::uint64_t begin = std::min(first, n);
    if (begin < last) {
      if (out.samples.empty() && begin == 0 && last == n) {
        out.samples = std::move(decoded.samples);  // the common whole-segment case: no copy
      } else {
        out.samples.insert(out.samples.end(),
                           decoded.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                           decoded.samples.begin() + static_cast<std::ptrdiff_t>(last));
      }
    }
  }
  return out;
}

std::vector<float> read_range(std::span<const SegmentInfo> segments, std::int64_t from_ms,
                              std::int64_t to_ms) {
  // An empty or reversed range ends here, before any file is opened.
  if (from_ms >= to_ms) return {};
  const ArchiveAudio audio = read_archive(segments, from_ms, to_ms);
  return zc_audio::resample_to_16k(audio.samples, audio.sample_rate);
}

}  // namespace zc_recorder
