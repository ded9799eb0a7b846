// Live labelling: each transcribed segment of a chunk gets a speaker of the recording. With a
// segmentation model the chunk's single-speaker turns are clustered and the segments vote by
// overlap; without one each segment of a second or more is embedded on its own, and shorter ones
// inherit the previous speaker across a short gap.
#include <algorithm>

#include "live_state.hpp"
#include "speaker_support.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

using Labels = std::vector<std::optional<std::int64_t>>;
using zc_store::voices::VoiceTurn;

constexpr std::int64_t kSamplesPerMs = 16;

// With a segmentation model: the chunk's turns, clustered.
Labels label_by_turns(Engine& engine, const std::string& id, std::span<const float> samples,
                      const std::vector<zc_asr::AsrSegment>& segments, std::int64_t offset,
                      bool learn, const zc_speaker::Embedder& embedder,
                      const zc_speaker::segment::Segmenter& segmenter) {
  // One empty label per segment, so callers can pair labels with segments by position even after a
  // failure.
  const Labels none(segments.size());
  auto& voices = engine.voice_state();
  auto fail = [&](const std::exception& e) {
    speakers::log()->warn("Could not segment speaker turns session={} error={}", id, e.what());
    return none;
  };
  std::vector<VoiceTurn> turns;
  try {
    // Segmenting and embedding run before any lock is taken, so slow model work does not hold up
    // other users of voice_lock.
    turns = Engine::classify_turns(embedder, samples, offset, segmenter.clean_ranges(samples));
  } catch (const std::exception& e) {
    return fail(e);
  }

  std::lock_guard voice_lock(voices.voice_lock);
  // Checked again under voice_lock, since the recording may have been cancelled while the models
  // ran.
  if (!speakers::still_labelled(engine, id)) return none;
  try {
    // Multiplying before dividing keeps the milliseconds: 480000 samples at offset 60000 give
    // 60000 + 30000 = 90000.
    const auto chunk_end = offset + static_cast<std::int64_t>(samples.size()) * 1000 / 16000;
    engine.store()->save_voice_turns(id, offset, chunk_end, turns);
    const auto profiles = engine.profiles(embedder.model_id());
    const auto t = speakers::thresholds(engine);

    // sessions_mu is taken after voice_lock, here and in the other labelling path; keep that
    // order. The entry below is a reference into the shared map and may be used only while this
    // lock is held.
    std::unique_lock sessions(voices.sessions_mu);
    auto& entry = speakers::live_entry(engine, id);
    std::vector<speakers::LabelledTurn> labelled;
    std::map<std::int64_t, VoiceTurn> remembered;
    std::vector<std::size_t> touched;
    for (const auto& turn : turns) {
      const auto a = zc_speaker::cluster::assign(entry.clusters, turn.model, turn.vector,
                                                 turn.end_ms - turn.start_ms, t);
      // Fetched anew after each assign, which may add a cluster and move the others in memory.
      const auto& c = entry.clusters[a.position];
      labelled.push_back({turn.start_ms, turn.end_ms, c.idx});
      if (learn) {
        // try_emplace keeps the earliest start while the next line keeps the latest turn: for
        // turns of one speaker at 1000 and 5000 ms, first_seen stays 1000 and remembered holds the
        // one at 5000.
        entry.first_seen.try_emplace(c.idx, turn.start_ms);
        remembered[c.idx] = turn;
      }
      touched.push_back(a.position);
    }
    // Relinking must come before learning, which reads the voice and score it leaves on each
    // cluster.
    speakers::relink_and_save(engine, id, entry.clusters, touched, *profiles, t);
    const bool linked = speakers::learn_from_turns(engine, id, entry, remembered, *profiles, t);
    Labels out;
    out.reserve(segments.size());
    for (const auto& g : segments)
      out.push_back(speakers::strongest_overlap(labelled, g.start_ms + offset, g.end_ms + offset));
    // From here on entry must not be touched. The profile cache is dropped and the speakers are
    // sent without sessions_mu, though still under voice_lock.
    sessions.unlock();
    if (linked) engine.forget_profiles();
    engine.emit_speakers(id);
    return out;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

// Without a segmentation model: one embedding per segment of at least a second.
Labels label_by_segments(Engine& engine, const std::string& id, std::span<const float> samples,
                         const std::vector<zc_asr::AsrSegment>& segments, std::int64_t offset,
                         bool learn, std::int64_t continue_ms,
                         const zc_speaker::Embedder& embedder) {
  const std::string& model = embedder.model_id();
  const auto t = speakers::thresholds(engine);
  const auto length = static_cast<std::int64_t>(samples.size());
  // A slot stays empty when its segment is too short, lies outside the samples or fails to embed;
  // the loop under the locks treats all three alike.
  std::vector<std::optional<std::vector<float>>> embeddings(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& g = segments[i];
    if (g.end_ms - g.start_ms < 1000) continue;
    // Both ends are clamped to the chunk. With 160000 samples, a segment from 8500 to 10200 ms
    // gives 136000 and, instead of 163200, 160000.
    const auto from = std::min(std::max<std::int64_t>(g.start_ms, 0) * kSamplesPerMs, length);
    const auto to = std::min(std::max<std::int64_t>(g.end_ms, 0) * kSamplesPerMs, length);
    if (to <= from) continue;
    try {
      embeddings[i] = embedder.embed(samples.subspan(from, to - from));
    } catch (const std::exception&) {
    }
  }

  auto& voices = engine.voice_state();
  std::lock_guard voice_lock(voices.voice_lock);
  Labels out(segments.size());
  if (!speakers::still_labelled(engine, id)) return out;
  const auto profiles = engine.profiles(model);
  std::unique_lock sessions(voices.sessions_mu);
  auto& entry = speakers::live_entry(engine, id);
  bool changed = false;
  std::map<std::int64_t, VoiceTurn> remembered;
  std::vector<std::size_t> touched;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto start = segments[i].start_ms + offset;
    const auto end = segments[i].end_ms + offset;
    if (!embeddings[i]) {
      // The gap runs from the end of the last labelled segment, which may belong to an earlier
      // chunk since entry outlives this call. Inheriting moves that end forward, so a run of short
      // segments can carry one speaker on: with continue_ms at 2000 and a last end of 5000, a
      // segment from 6800 to 7400 inherits, and the next may start as late as 9400.
      if (entry.last && start - entry.last->first <= continue_ms) {
        out[i] = entry.last->second;
        entry.last.emplace(end, entry.last->second);
      }
      continue;
    }
    const auto a = zc_speaker::cluster::assign(entry.clusters, model, *embeddings[i],
                                               segments[i].end_ms - segments[i].start_ms, t);
    const auto& c = entry.clusters[a.position];
    if (learn) {
      entry.first_seen.try_emplace(c.idx, start);
      remembered[c.idx] = VoiceTurn{start, end, model, *embeddings[i]};
    }
    // A new speaker has to be announced even when no link to a voice changed.
    changed = changed || a.created;
    touched.push_back(a.position);
    entry.last.emplace(end, c.idx);
    out[i] = c.idx;
  }
  try {
    // The call stands left of || on purpose: with changed first, an already true value would skip
    // relinking and saving altogether.
    changed = speakers::relink_and_save(engine, id, entry.clusters, touched, *profiles, t) ||
              changed;
  } catch (const std::exception& e) {
    // A failed save costs only the stored row here; the labels are still returned, whereas
    // label_by_turns gives up all labels of the chunk.
    speakers::log()->warn("could not save a speaker session={} error={}", id, e.what());
  }
  const bool linked = speakers::learn_from_turns(engine, id, entry, remembered, *profiles, t);
  // Must precede forget_session_voices below, and entry is not used after it.
  sessions.unlock();
  if (linked) engine.forget_profiles();
  // A retry pass after the recording ended must not leave live state behind.
  if (!engine.is_active(id)) engine.forget_session_voices(id);
  if (changed || linked) engine.emit_speakers(id);
  return out;
}

}  // namespace

// Picks the path by whether a segmentation model is loaded. With allow_auto or auto_create off,
// segments are still labelled and linked, but no turn is remembered, so no voice is created and
// none gains a sample.
std::vector<std::optional<std::int64_t>> Engine::label_segments(
    const std::string& id, std::span<const float> samples,
    const std::vector<zc_asr::AsrSegment>& segments, std::int64_t offset_ms, bool allow_auto) {
  const auto embedder = this->embedder();
  if (!embedder) return Labels(segments.size());
  const auto vp = config().voiceprints;
  const bool learn = allow_auto && vp.auto_create;
  if (const auto segmenter = voice_segmenter())
    return label_by_turns(*this, id, samples, segments, offset_ms, learn, *embedder, *segmenter);
  return label_by_segments(*this, id, samples, segments, offset_ms, learn, vp.continue_ms,
                           *embedder);
}

namespace speakers {

boost::asio::awaitable<std::vector<std::optional<std::int64_t>>> label(
    std::vector<float> samples, std::shared_ptr<Engine> engine, std::string id,
    std::vector<zc_asr::AsrSegment> segments, std::int64_t start_ms, bool live) {
  // Kept apart because segments is moved into the work below, and the fallback at the end still
  // needs the count.
  const std::size_t n = segments.size();
  if (n == 0) co_return Labels{};
  if (engine->config().voiceprints.after_only || !engine->embedder()) co_return Labels(n);
  // The closure owns the samples, the segments and a reference to the engine, so they last as long
  // as the blocking work does.
  auto work = [engine, id, samples = std::move(samples), segments = std::move(segments), start_ms,
               live] { return engine->label_segments(id, samples, segments, start_ms, live); };
  try {
    // An exception from the work ends in the empty labels below, so a labelling failure does not
    // reach the caller of this coroutine.
    co_return co_await zc_runtime::blocking(std::move(work));
  } catch (const std::exception&) {
  }
  co_return Labels(n);
}

}  // namespace speakers

}  // namespace zc_engine
