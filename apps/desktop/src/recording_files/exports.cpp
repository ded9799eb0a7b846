/*
 * Exports recordings as WAV or transcript files and supplies the audio behind an event. The
 * functions ending in _now do the work on the calling thread: the exports get a default name and
 * the bytes from the engine, then hand both to save, which asks for a path and writes the file
 * atomically. The coroutines move their arguments into a closure and run the matching _now
 * function through off_main. An empty result means that no path was chosen; failures are thrown.
 */
#include "harkwell_desktop/recording_files/exports.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "../path_text.hpp"
#include "harkwell_desktop/recording_files/atomic_file.hpp"
#include "harkwell_desktop/save_dialog.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "harkwell_desktop/shell/save_name.hpp"
#include "labels.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/audio_stream.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop {

namespace labels = recording_files::labels;

namespace {

// Evidence is cut to the first 30 seconds of an event.
constexpr std::int64_t kEvidenceMs = 30000;

// Read from the engine's configuration on each call, so an export uses the language set at that
// moment.
l10n::Lang lang_of(const AppState& state) {
  return l10n::Lang::parse(state.engine->config().output_lang);
}

// A blank title counts as missing and gives way to the fallback. The result holds a value in both
// cases; it is optional only to match what save takes.
std::optional<std::string> given_title(const std::optional<std::string>& title,
                                       std::string_view fallback) {
  if (title && !zc_core::config::text::is_blank(*title)) return *title;
  return std::string(fallback);
}

// Bytes can be any contiguous container of byte-sized elements with data() and size(). The caller
// has built the whole content by now, so it stays in memory while the dialog is open, and an
// engine failure comes before the user is asked anything.
template <class Bytes>
std::optional<std::string> save(AppState& state, const std::string& default_name,
                                std::string_view filter_name, const std::string& extension,
                                const std::optional<std::string>& title, const Bytes& bytes) {
  const auto path =
      ask_save_path(*state.shell, default_name, std::string(filter_name), extension, title);
  // No path means nothing is written, and the caller sees an empty result instead of an error.
  if (!path) return std::nullopt;
  recording_files::write_file_atomically(
      *path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // This is text for display: ill-formed bytes in the path become U+FFFD, so it may not name the
  // written file exactly.
  return detail::path_text(*path);
}

// Exactly one of filter and fixed_filter is set, and export_document_now relies on that when
// filter is null. The index is passed to the engine's export_recording as the format, so the two
// must agree on the numbering.
struct DocumentFormat {
  int index;
  const char* extension;
  const labels::Texts* filter;  // null: the same name in every language
  const char* fixed_filter;
};

// The match is exact and case-sensitive: "md" and "markdown" are the same format, while "MD"
// throws.
DocumentFormat document_format(const std::string& format) {
  if (format == "md" || format == "markdown") return {0, "md", nullptr, "Markdown"};
  if (format == "srt") return {1, "srt", &labels::kSrtFilter, nullptr};
  if (format == "vtt") return {2, "vtt", &labels::kVttFilter, nullptr};
  if (format == "json") return {3, "json", nullptr, "JSON"};
  throw zc_core::Error("bad format");
}

}  // namespace

// Minutes and seconds, with the milliseconds cut off: 83500 gives 1 minute and 83 % 60 = 23
// seconds, "01.23". Minutes do not roll over into hours, so 3723000 gives "62.03".
std::string selection_label(std::int64_t ms) {
  return fmt::format("{:02}.{:02}", ms / 60000, (ms / 1000) % 60);
}

std::optional<std::string> export_audio_now(AppState& state, const std::string& id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& title) {
  const auto lang = lang_of(state);
  const std::string default_name = save_name(*state.engine, id, name);
  const auto wav = state.engine->audio_wav(id);
  return save(state, default_name, labels::of(labels::kWavFilter, lang), "wav",
              given_title(title, labels::of(labels::kSaveAudio, lang)), wav);
}

std::optional<std::string> export_recording_selection_now(AppState& state, const std::string& id,
                                                          std::int64_t start_ms,
                                                          std::int64_t end_ms,
                                                          const std::optional<std::string>& name,
                                                          const std::optional<std::string>& title) {
  const auto lang = lang_of(state);
  const std::string base = save_name(*state.engine, id, name);
  // A base name "Call" with the range 5000 to 83500 gives "Call (00.05-01.23)". Ranges that differ
  // only in milliseconds get the same default name.
  const std::string default_name =
      fmt::format("{} ({}-{})", base, selection_label(start_ms), selection_label(end_ms));
  const auto wav = state.engine->audio_wav_range(id, start_ms, end_ms);
  return save(state, default_name, labels::of(labels::kWavFilter, lang), "wav",
              given_title(title, labels::of(labels::kSaveSelection, lang)), wav);
}

namespace {

// The archive's range that plays as an event's evidence: [start, end) of at most kEvidenceMs.
std::pair<std::int64_t, std::int64_t> evidence_range(AppState& state, const std::string& id,
                                                     const std::string& event_id) {
  const auto events = state.engine->store()->events_by_ids(id, {event_id});
  // The event may have gone from the store since the caller got its id.
  if (events.empty()) throw zc_core::Error("Evidence is no longer available");
  const auto& event = events.front();
  // The limit is tested by subtraction, because adding 30000 to a start near the maximum would
  // overflow. An event from 10000 to 95000 gets the cap 40000 and plays [10000, 40000); one that
  // ends at 25000 is below the cap and plays whole.
  const std::int64_t cap = event.start_ms > std::numeric_limits<std::int64_t>::max() - kEvidenceMs
                               ? std::numeric_limits<std::int64_t>::max()
                               : event.start_ms + kEvidenceMs;
  return {event.start_ms, std::min(event.end_ms, cap)};
}

}  // namespace

// Returns the complete WAV as bytes in memory; open_evidence_audio_now covers the same range but
// hands back an ArchiveWav.
std::vector<std::uint8_t> load_evidence_audio_now(AppState& state, const std::string& id,
                                                  const std::string& event_id) {
  const auto [start_ms, end_ms] = evidence_range(state, id, event_id);
  return state.engine->audio_wav_range(id, start_ms, end_ms);
}

zc_recorder::ArchiveWav open_evidence_audio_now(AppState& state, const std::string& id,
                                                const std::string& event_id) {
  const auto [start_ms, end_ms] = evidence_range(state, id, event_id);
  return zc_engine::open_audio_wav(*state.engine, id, start_ms, end_ms);
}

std::optional<std::string> export_document_now(AppState& state, const std::string& id,
                                               const std::string& format,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& title) {
  const auto lang = lang_of(state);
  // Resolved before the engine is asked for the document, so an unknown format throws without an
  // export or a dialog.
  const DocumentFormat doc = document_format(format);
  const std::string default_name = save_name(*state.engine, id, name);
  const auto document = state.engine->export_recording(id, doc.index);
  // Both branches give views of constants that live as long as the program, so the view stays
  // valid through the dialog.
  const std::string_view filter = doc.filter ? labels::of(*doc.filter, lang) : doc.fixed_filter;
  return save(state, default_name, filter, doc.extension,
              given_title(title, labels::of(labels::kSaveTranscript, lang)), document.bytes);
}

// The strings are taken by value and moved into the closure, so the caller's own may go away while
// the work is pending. state is captured by reference and must outlive the operation; the same
// holds for the coroutines below.
boost::asio::awaitable<std::optional<std::string>> export_audio(AppState& state, std::string id,
                                                                std::optional<std::string> name,
                                                                std::optional<std::string> title) {
  auto work = [&state, id = std::move(id), name = std::move(name), title = std::move(title)] {
    return export_audio_now(state, id, name, title);
  };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<std::optional<std::string>> export_recording_selection(
    AppState& state, std::string id, std::int64_t start_ms, std::int64_t end_ms,
    std::optional<std::string> name, std::optional<std::string> title) {
  auto work = [&state, id = std::move(id), start_ms, end_ms, name = std::move(name),
               title = std::move(title)] {
    return export_recording_selection_now(state, id, start_ms, end_ms, name, title);
  };
  co_return co_await off_main(std::move(work));
}

// Runs open_evidence_audio_now, not the similarly named load_evidence_audio_now, so the result is
// an ArchiveWav and not a byte vector.
boost::asio::awaitable<zc_recorder::ArchiveWav> load_evidence_audio(AppState& state, std::string id,
                                                                    std::string event_id) {
  auto work = [&state, id = std::move(id), event_id = std::move(event_id)] {
    return open_evidence_audio_now(state, id, event_id);
  };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<std::optional<std::string>> export_document(
    AppState& state, std::string id, std::string format, std::optional<std::string> name,
    std::optional<std::string> title) {
  auto work = [&state, id = std::move(id), format = std::move(format), name = std::move(name),
               title = std::move(title)] { return export_document_now(state, id, format, name, title); };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop
