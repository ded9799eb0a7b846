// A recording's archived audio as a WAV image, decoded segment by segment into the image so
// that a long selection never sits in memory twice: a few segments decode at once on their own
// threads (each is an independent file), and they join the image in order.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "archive_segments.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/archive_reader.hpp"

namespace zc_engine {
namespace {

std::uint64_t samples_in(std::int64_t ms, std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * rate / 1000;
}

}  // namespace

std::vector<std::uint8_t> Engine::audio_wav_range(const std::string& id, std::int64_t start_ms,
                                                  std::optional<std::int64_t> end_ms) const {
  if (start_ms < 0 || (end_ms && *end_ms <= start_ms))
    throw zc_core::Error("Invalid audio selection");
  const std::optional<zc_store::SessionRow> row = store_->session(id);
  if (!row) throw zc_core::Error(fmt::format("no session {}", id));
  if (row->status == "waiting" || row->failure == "no_audio")
    throw zc_core::Error("no audio detected");

  std::vector<zc_recorder::SegmentInfo> segments;
  try {
    segments = segment_infos(store_->segments(id));
  } catch (const std::exception&) {
  }
  // Refuse an image that could not be written before decoding a single segment.
  const std::int64_t total_ms = covered_ms(segments, start_ms, end_ms);
  try {
    zc_audio::WavWriter(zc_core::RecordingFormat{row->sample_rate, row->bits_per_sample},
                        samples_in(total_ms, row->sample_rate));
  } catch (const zc_core::Error&) {
    throw zc_core::Error("This selection is too long for a WAV file (over 4 GiB)");
  }

  std::vector<const zc_recorder::SegmentInfo*> wanted;
  for (const auto& segment : segments)
    if (overlaps(segment, start_ms, end_ms)) wanted.push_back(&segment);
  // Decoding is most of the work; the window bounds both the threads and the decoded audio held
  // beside the image.
  const std::size_t ahead = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::deque<std::future<zc_recorder::ArchiveAudio>> pending;
  std::size_t next = 0;
  auto launch = [&] {
    const zc_recorder::SegmentInfo* segment = wanted[next++];
    pending.push_back(std::async(std::launch::async, [segment, start_ms, end_ms] {
      return zc_recorder::read_archive(std::span(segment, 1), start_ms, end_ms);
    }));
  };
  while (next < wanted.size() && pending.size() < ahead) launch();

  std::optional<zc_audio::WavWriter> wav;
  zc_core::RecordingFormat format;
  while (!pending.empty()) {
    const zc_recorder::ArchiveAudio piece = pending.front().get();
    pending.pop_front();
    if (next < wanted.size()) launch();
    if (piece.samples.empty()) continue;
    const zc_core::RecordingFormat piece_format{piece.sample_rate, piece.bits};
    if (!wav) {
      format = piece_format;
      // One second of room beyond the estimate absorbs the rounding of segment ends, so the
      // image is never copied to grow; right at the size limit the estimate alone is reserved.
      const std::uint64_t estimate = samples_in(total_ms, format.sample_rate);
      try {
        wav.emplace(format, estimate + format.sample_rate);
      } catch (const zc_core::Error&) {
        wav.emplace(format, estimate);
      }
    } else if (piece_format != format) {
      throw zc_core::Error("Archive format changed during recording");
    }
    wav->append(piece.samples);
  }
  if (!wav || wav->samples() == 0) throw zc_core::Error("No archived audio in this selection");
  return std::move(*wav).finish();
}

std::vector<std::uint8_t> Engine::audio_wav(const std::string& id) const {
  return audio_wav_range(id, 0, std::nullopt);
}

}  // namespace zc_engine
