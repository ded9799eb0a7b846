// Page captions in a running tab recording: caption lines stored as transcript events, and the
// caption state that tells which source is in force and when captions were showing.
#include "task.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine::session {

bool SessionTask::page_transcribes(const zc_vad::SpeechChunk& chunk) const {
  return (captions_mode && text_source.source) || covered_by_captions(caption_ranges, chunk);
}

void SessionTask::on_caption(const msg::CaptionLine& line) {
  const bool no_audio_yet = handle->wait_for_audio() && samples_in == 0;
  if (paused || no_audio_yet || mode == zc_core::SummaryMode::kOff) return;
  const auto start = caption_start_ms(line.at_ms, samples_16k);
  std::optional<std::int64_t> media_start;
  try {
    media_start = engine->store()->media_time_at(id, start);
  } catch (const std::exception&) {
  }
  auto event = caption_event(id, line, start, media_start);
  try {
    engine->store()->insert_transcript(event, "captions");
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")
        ->warn("caption insert failed session={} error={}", id, e.what());
    return;
  }
  jobs->send_batch({event});
  engine->emit(zc_core::events::Transcript{id, std::move(event)});
}

void SessionTask::on_caption_state(const msg::CaptionChange& change) {
  captions_mode = change.captions_mode;
  if (change.active && change.source) add_caption_report(caption_ranges, change.at_ms);
  if (text_source.update(change.source, change.active && change.source.has_value()))
    engine->emit(zc_core::events::TextSource{id, text_source.source, text_source.active});
}

}  // namespace zc_engine::session
