// Reading a recording once and handing it to the writer of the chosen format.
#include "zc_engine/export/export.hpp"

#include "render.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"

namespace zc_engine::exports {

// The number is checked before it is cast, so the switch works on a value from 0 to 3. The
// speakers come from the caller, while the row and the transcript are read here.
ExportResult export_from_store(zc_store::Store& store, const std::string& id, int format,
                               const ExportOptions& options) {
  if (format < 0 || format > 3) throw zc_core::Error("Unknown export format");
  auto row = store.session(id);
  if (!row) throw zc_core::Error("no session " + id);
  ExportInput in{std::move(*row), store.transcript(id), options.speakers, {},
                 norm_lang(options.output_lang)};
  // Filled in afterwards because the labels need the speakers and the normalised language already
  // held by the input.
  in.labels = speaker_labels(in.speakers, in.lang);
  switch (static_cast<ExportFormat>(format)) {
    case ExportFormat::markdown:
      return {render_markdown(store, in), "text/markdown; charset=utf-8"};
    case ExportFormat::srt:
      return {render_srt(in), "application/x-subrip"};
    case ExportFormat::webvtt:
      return {render_webvtt(in), "text/vtt"};
    // JSON leaves the switch for the return below it, which gives the function a result on every
    // path.
    case ExportFormat::json:
      break;
  }
  return {render_json(store, in), "application/json"};
}

ExportResult export_recording(const Engine& engine, const std::string& id, int format) {
  auto& store = *engine.store();
  const auto transcript = store.transcript(id);
  ExportOptions options{stored_speaker_views(store, id, transcript), engine.config().output_lang};
  return export_from_store(store, id, format, options);
}

// Gives one view for each stored speaker row, in the order of the store. The name is filled only
// if the row has a profile and that profile still exists.
std::vector<zc_core::SpeakerView> stored_speaker_views(
    zc_store::Store& store, const std::string& id,
    const std::vector<zc_core::TranscriptEvent>& transcript) {
  std::vector<zc_core::SpeakerView> views;
  for (const auto& row : store.session_speakers(id)) {
    zc_core::SpeakerView view;
    view.idx = row.idx;
    view.profile_id = row.profile_id;
    view.score = row.score;
    view.user_set = row.user_set;
    view.speech_ms = row.speech_ms;
    if (row.profile_id) {
      if (const auto profile = store.voice_profile(*row.profile_id)) view.name = profile->name;
    }
    // Counts the events of this speaker: with events from speakers 0, 1 and 0, row 0 adds two and
    // row 1 adds one. Events whose speaker has no row are not counted anywhere.
    for (const auto& event : transcript) {
      if (event.speaker == row.idx) ++view.segments;
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace zc_engine::exports

namespace zc_engine {

exports::ExportResult Engine::export_recording(const std::string& id, int format) const {
  return exports::export_recording(*this, id, format);
}

}  // namespace zc_engine
