// The embedded speech turns of a recording: classified from a chunk's single-speaker ranges,
// and for a finished recording reused from the store or computed from its archive.
#include "../archive_segments.hpp"
#include "speaker_support.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine {

namespace {
constexpr std::int64_t kRate = 16000;
// The embedding model needs a second of speech.
constexpr std::size_t kMinTurnSamples = 16000;
}  // namespace

// Embeds each usable range as one turn. Ranges are sample offsets within the chunk, while the
// turns carry milliseconds on the recording's timeline.
std::vector<zc_store::voices::VoiceTurn> Engine::classify_turns(
    const zc_speaker::Embedder& embedder, std::span<const float> samples,
    std::int64_t chunk_start_ms, const std::vector<zc_speaker::segment::Range>& ranges) {
  std::vector<zc_store::voices::VoiceTurn> turns;
  for (const auto& r : ranges) {
    // The order test comes first because the offsets may be unsigned, and a reversed range would
    // then wrap to a huge length. Ranges under a second or past the chunk's end are skipped.
    if (r.start >= r.end || r.end - r.start < kMinTurnSamples || r.end > samples.size()) continue;
    zc_store::voices::VoiceTurn t;
    t.model = embedder.model_id();
    t.vector = embedder.embed(samples.subspan(r.start, r.end - r.start));
    // With a chunk starting at 5000 ms, the range 8000 to 32000 becomes 5500 to 7000 ms.
    t.start_ms = chunk_start_ms + static_cast<std::int64_t>(r.start) * 1000 / kRate;
    t.end_ms = chunk_start_ms + static_cast<std::int64_t>(r.end) * 1000 / kRate;
    turns.push_back(std::move(t));
  }
  return turns;
}

// Prefers stored turns and embeds the archive only when none fit the loaded model. Gives nullopt
// when a model is not loaded, no archive can be listed or no turn is found.
std::optional<std::vector<zc_store::voices::VoiceTurn>> Engine::settle_turns(const std::string& id) {
  const auto embedder = this->embedder();
  const auto segmenter = voice_segmenter();
  if (!embedder || !segmenter) return std::nullopt;

  std::vector<zc_store::voices::VoiceTurn> turns;
  // Vectors of different models cannot be compared, so turns of another model are ignored.
  for (auto& t : store_->voice_turns(id))
    if (t.model == embedder->model_id()) turns.push_back(std::move(t));
  if (!turns.empty()) return turns;

  std::vector<zc_recorder::SegmentInfo> archive;
  try {
    archive = segment_infos(store_->segments(id));
  } catch (const std::exception&) {
  }
  if (archive.empty()) return std::nullopt;

  // Cleared only once there is an archive to recompute from; otherwise the stored turns of another
  // model stay.
  store_->clear_voice_turns(id);
  const auto vad = vad_config();
  for (const auto& segment : archive) {
    const auto samples =
        zc_recorder::read_range(std::span(&segment, 1), segment.start_ms, segment.end_ms);
    // Position of the segment's first sample on the recording's timeline: a start of 2500 ms gives
    // 40000. A negative start is clamped first, as it would wrap when made unsigned.
    const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(segment.start_ms, 0)) *
                       kRate / 1000;
    for (const auto& chunk : zc_vad::chunk_all_with_config(samples, first, vad)) {
      const auto ranges = segmenter->clean_ranges(chunk.samples);
      auto found = classify_turns(*embedder, chunk.samples, static_cast<std::int64_t>(chunk.start_ms), ranges);
      // Saved before the insert below moves the turns out of found. A chunk without turns is
      // passed on too, with its time span.
      store_->save_voice_turns(id, static_cast<std::int64_t>(chunk.start_ms),
                               static_cast<std::int64_t>(chunk.end_ms), found);
      turns.insert(turns.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    }
  }
  if (turns.empty()) return std::nullopt;
  return turns;
}

}  // namespace zc_engine
