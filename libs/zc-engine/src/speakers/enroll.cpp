// Voice enrolment: a voiceprint from a short stretch of one person's speech, stored as a pinned
// sample of a new or existing voice together with the clip it came from.
#include <algorithm>

#include "../archive_segments.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/speakers/audio_file.hpp"
#include "zc_engine/speakers/clean_name.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_speaker/similarity.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine {

using zc_store::voices::VoiceClip;
using zc_store::voices::VoiceProfileRow;
namespace enrollment = speakers::enrollment;

// Three entry points obtain 16 kHz samples from WAV bytes, a file or a speaker's longest
// utterance, and enroll does the rest. It cuts them into speech chunks, embeds each and folds the
// vectors into one while checking that they agree. Only then does it take voice_lock, save the
// clip and store the enrolment, so the model runs outside the lock. Once the store has accepted
// it, replaced clip files go, the profile cache is dropped and rematch_all runs.
VoiceProfileRow Engine::enroll(std::span<const float> samples,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& profile_id, bool replace,
                               const std::optional<enrollment::EnrollSource>& source) {
  const std::shared_ptr<zc_speaker::Embedder> model = embedder();
  if (!model) throw zc_core::Error("Voice recognition model is unavailable");
  // Longer input is cut, not refused. The clip is made from this same span, so it holds the audio
  // the voiceprint was computed from.
  const std::span<const float> used =
      samples.first(std::min(samples.size(), enrollment::kEnrollMaxSamples));

  std::vector<zc_vad::SpeechChunk> chunks = zc_vad::chunk_all_with_config(used, 0, vad_config());
  // Short chunks go before the total is taken, so a string of fragments cannot add up to enough
  // speech.
  std::erase_if(chunks, [](const zc_vad::SpeechChunk& c) {
    return static_cast<std::int64_t>(c.end_ms - c.start_ms) < enrollment::kEnrollMinChunkMs;
  });
  std::int64_t speech_ms = 0;
  for (const auto& c : chunks) speech_ms += static_cast<std::int64_t>(c.end_ms - c.start_ms);
  if (chunks.empty() || speech_ms < enrollment::kEnrollMinSpeechMs)
    throw zc_core::Error("Record at least two seconds of clear speech");

  const float same_speaker = config().voiceprints.same_speaker;
  // The first chunk seeds the voiceprint, and each later one is compared with the combined vector
  // so far. With a single chunk the loop does not run and the model's vector is stored as it came.
  std::vector<float> voiceprint = model->embed(chunks.front().samples);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const std::vector<float> e = model->embed(chunks[i].samples);
    // Vectors of different lengths score 0, so they never reach the sum below.
    if (e.size() != voiceprint.size() || zc_speaker::cosine(voiceprint, e) < same_speaker)
      throw zc_core::Error("Choose a sample with only one speaker");
    std::transform(voiceprint.begin(), voiceprint.end(), e.begin(), voiceprint.begin(),
                   std::plus<>());
    // Rescaling after each step keeps the sum from outgrowing the next vector. Given unit-length
    // embeddings, the third chunk therefore weighs as much as the first two together.
    zc_speaker::normalize(voiceprint);
  }
  std::optional<std::string> cleaned;
  // Cleaned before the lock and the clip file: a bad name throws, and past save_voice_clip that
  // would leave a file behind.
  if (name) cleaned = speakers::clean_name(*name);

  // Held until the function returns, so that discard_recording_with_voices, which takes the same
  // lock, cannot run between reading the old clips and storing the new one.
  std::lock_guard voice_lock(voices_.voice_lock);
  std::vector<VoiceClip> old_clips;
  if (profile_id && replace) old_clips = store_->voice_clips(*profile_id);

  VoiceClip clip;
  clip.id = zc_core::new_id();
  if (source) {
    clip.session_id = source->session_id;
    clip.start_ms = source->start_ms;
  } else {
    clip.local_file = true;
  }
  // At 16 kHz a millisecond is 16 samples: 80000 samples starting at 1000 ms end at 6000 ms. A
  // remainder of under 16 samples is not counted.
  clip.end_ms = clip.start_ms + static_cast<std::int64_t>(used.size() / 16);
  if (!source) save_voice_clip(clip.id, used);

  std::string stored_id;
  try {
    stored_id =
        store_->add_enrollment(cleaned, profile_id, model->model_id(), voiceprint, clip, replace);
  } catch (...) {
    // The clip file is written before the row that names it, so a failed insert has to take it
    // away again. A clip that is a range of a recording is skipped by this call.
    clean_local_clips({clip});
    throw;
  }
  // The replaced files are deleted only after the new enrolment is stored, so a failure above
  // leaves the old voice's audio in place.
  clean_local_clips(old_clips);
  speakers::invalidate_profiles(*this);
  rematch_all();
  std::optional<VoiceProfileRow> row = store_->voice_profile(stored_id);
  if (!row) throw zc_core::Error("No such voice");
  return std::move(*row);
}

VoiceProfileRow Engine::enroll_voice_wav(std::span<const std::uint8_t> wav,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& profile_id,
                                         bool replace) {
  // Checked before decoding, so oversized input costs no decoding work.
  if (wav.size() > enrollment::kEnrollMaxWavBytes)
    throw zc_core::Error("Voice sample is too large");
  const std::vector<float> samples = zc_audio::decode_wav_to_16k(wav);
  return enroll(samples, name, profile_id, replace, std::nullopt);
}

VoiceProfileRow Engine::enroll_voice_file(std::string_view path,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& profile_id,
                                          bool replace) {
  const std::vector<float> samples = enrollment::decode_voice_file(path);
  return enroll(samples, name, profile_id, replace, std::nullopt);
}

VoiceProfileRow Engine::enroll_voice_speaker(const std::string& id, std::int64_t idx,
                                             const std::optional<std::string>& name,
                                             const std::optional<std::string>& profile_id,
                                             bool replace) {
  const std::vector<zc_core::TranscriptEvent> transcript = store_->transcript(id);
  const zc_core::TranscriptEvent* longest = nullptr;
  for (const auto& event : transcript) {
    // Events without a speaker are passed over too, since an empty optional never equals a number.
    if (event.speaker != idx) continue;
    // ">=": of equally long utterances the later one wins.
    if (!longest ||
        event.end_ms - event.start_ms >= longest->end_ms - longest->start_ms)
      longest = &event;
  }
  if (!longest) throw zc_core::Error("No recorded sample for this speaker");
  const std::int64_t start = longest->start_ms;
  const std::int64_t end = longest->end_ms;

  std::vector<zc_recorder::SegmentInfo> segments;
  try {
    segments = segment_infos(store_->segments(id));
  } catch (const std::exception&) {
  }
  const std::vector<float> samples = zc_recorder::read_range(
      segments, start, std::min(end, start + enrollment::kEnrollMaxUtteranceMs));
  // Passing the session and start makes the clip a range of that recording's archive, so no file
  // is written for it.
  VoiceProfileRow row =
      enroll(samples, name, profile_id, replace, enrollment::EnrollSource{id, start});
  // Needs the id of the stored row, and runs once enroll has released voice_lock. It covers the
  // whole utterance up to `end`, even when only the first kEnrollMaxUtteranceMs of it were read.
  set_speaker_override(id, start, end, row.id);
  return row;
}

}  // namespace zc_engine
