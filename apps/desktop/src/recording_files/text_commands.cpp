/*
 * Carries out the export, copy and preview commands on a recording's text. An export resolves the
 * format and the recording, builds the content, asks for a path and only then writes, so a missing
 * transcript or summary is reported before a dialog opens. export_recording_text hands that
 * blocking sequence to off_main; copying and previewing run directly in the caller.
 */
#include "harkwell_desktop/recording_files/text_commands.hpp"

#include "../path_text.hpp"
#include "harkwell_desktop/recording_files/atomic_file.hpp"
#include "harkwell_desktop/save_dialog.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "harkwell_desktop/shell/save_name.hpp"
#include "labels.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"

namespace harkwell_desktop {

using recording_files::TextFormat;
using recording_files::TextPart;

// The match is exact and case-sensitive, so "PDF" is refused like an unknown format.
TextFormat text_format_named(const std::string& format) {
  if (format == "pdf") return TextFormat::Pdf;
  if (format == "docx") return TextFormat::Docx;
  if (format == "txt") return TextFormat::Txt;
  if (format == "md") return TextFormat::Markdown;
  throw zc_core::Error("Unsupported text export format");
}

// Returns the written path as text, or nullopt when the user cancels the dialog. Other failures
// leave as exceptions.
std::optional<std::string> export_recording_text_now(AppState& state, const std::string& id,
                                                     TextPart part, const std::string& format,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& title) {
  namespace labels = recording_files::labels;
  const auto& engine = *state.engine;
  const auto lang = l10n::Lang::parse(engine.config().output_lang);
  const TextFormat text_format = text_format_named(format);
  const auto shown = display_name(engine, id);
  if (!shown) throw zc_core::Error("Recording unavailable");

  // A summary saved as Markdown is already Markdown: it is written as stored.
  const bool raw_markdown = text_format == TextFormat::Markdown && part == TextPart::Summary;
  std::string content;
  if (raw_markdown) {
    auto markdown = recording_files::summary_markdown(engine, id);
    if (!markdown) throw zc_core::Error("There is no AI summary yet");
    content = std::move(*markdown);
  } else {
    // text() throws by itself when the part is missing, so only the Markdown branch above needs
    // its own check.
    content = recording_files::text(engine, id, part);
  }

  const bool summary = part == TextPart::Summary;
  // The heading goes into the document and uses the recording's shown name even when the caller
  // passes a name; that name only replaces the suggested file name.
  const std::string heading =
      *shown + " - " +
      std::string(labels::of(summary ? labels::kSummary : labels::kTranscript, lang));
  // A title of blanks counts as absent and falls back to the label in the output language.
  const std::optional<std::string> dialog_title =
      title && !zc_core::config::text::is_blank(*title)
          ? *title
          : std::string(labels::of(summary ? labels::kSaveSummary : labels::kSaveTranscript, lang));
  const std::string default_name = name ? *name : heading;
  std::string filter_name;
  std::string extension;
  // Extensions carry no dot: file_name() and ask_save_path add it, and has_extension compares the
  // part after it.
  switch (text_format) {
    case TextFormat::Pdf:
      filter_name = "PDF", extension = "pdf";
      break;
    case TextFormat::Docx:
      filter_name = "Word", extension = "docx";
      break;
    case TextFormat::Txt:
      filter_name = labels::of(labels::kTextFilter, lang), extension = "txt";
      break;
    case TextFormat::Markdown:
      filter_name = "Markdown", extension = "md";
      break;
  }
  const auto path = ask_save_path(*state.shell, default_name, filter_name, extension, dialog_title);
  if (!path) return std::nullopt;
  // Stored Markdown gets no added heading or line breaks; the other combinations go through
  // write_text, which adds the heading in the form the format needs.
  if (raw_markdown)
    recording_files::write_file_atomically(*path, content);
  else
    recording_files::write_text(*path, text_format, heading, content);
  return detail::path_text(*path);
}

// The strings are taken by value because the coroutine may still run after the caller's arguments
// are gone, and they are moved into the work. state is captured by reference and must outlive the
// work.
boost::asio::awaitable<std::optional<std::string>> export_recording_text(
    AppState& state, std::string id, TextPart part, std::string format,
    std::optional<std::string> name, std::optional<std::string> title) {
  auto work = [&state, id = std::move(id), part, format = std::move(format), name = std::move(name),
               title = std::move(title)] {
    return export_recording_text_now(state, id, part, format, name, title);
  };
  co_return co_await off_main(std::move(work));
}

// Rethrows std::exception failures as zc_core::Error with the text from err(), so callers handle
// one error type for a missing part and a refused clipboard alike.
void copy_recording_text(AppState& state, const std::string& id, TextPart part) {
  try {
    recording_files::copy(*state.shell, recording_files::text(*state.engine, id, part));
  } catch (const std::exception& e) {
    throw zc_core::Error(err(e));
  }
}

// Unlike copying, a missing transcript or summary is no error here: its field stays unset.
recording_files::RecordingPreview recording_preview(AppState& state, const std::string& id) {
  return recording_files::preview(*state.engine, id);
}

}  // namespace harkwell_desktop
