/*
 * Turns a stored recording into plain text for export, clipboard and preview. text() is the strict
 * entry and throws when the requested part does not exist, while the summary helpers return
 * nullopt so that preview() can simply leave a field unset. A summary goes from the stored report
 * through summary_markdown and markdown_to_text; a transcript goes from the engine's events and
 * speaker labels into transcript_lines. Nothing is cached here, so each call reads the engine
 * again.
 */
#include "harkwell_desktop/recording_files/recording_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/recording_files/writers.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop::recording_files {

namespace text_rules = zc_core::config::text;

namespace {

// Counted in code points, not bytes; the ellipsis that excerpt() adds comes on top of it.
constexpr std::size_t kExcerptChars = 240;
constexpr std::int64_t kPreviewEvents = 4;

TextPart part_named(std::string_view name) {
  if (name == "transcript") return TextPart::Transcript;
  if (name == "summary") return TextPart::Summary;
  throw zc_core::Error("Invalid argument part");
}

}  // namespace

// Accepts the two JSON shapes of a unit value: the string "summary" or the object {"summary":
// null}. An object with a second key or a value other than null is refused.
TextPart text_part_from_json(const nlohmann::json& value) {
  if (value.is_string()) return part_named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return part_named(value.begin().key());
  throw zc_core::Error("Invalid argument part");
}

// The newline goes before each event but the first, so the result has no trailing newline;
// write_text adds the final one itself.
std::string transcript_lines(const std::vector<zc_core::TranscriptEvent>& events,
                             const std::map<std::int64_t, std::string>& labels) {
  fmt::memory_buffer out;
  bool first = true;
  for (const auto& e : events) {
    if (!first) out.push_back('\n');
    first = false;
    // Minutes are not folded into hours: 3725000 ms gives 62 minutes and 5 seconds, printed as
    // [62:05].
    const std::int64_t minutes = e.start_ms / 60000;
    const std::int64_t seconds = (e.start_ms / 1000) % 60;
    // end() stands both for an event without a speaker and for a speaker without a label; either
    // way the line is printed without a name.
    const auto label = e.speaker ? labels.find(*e.speaker) : labels.end();
    if (label != labels.end())
      fmt::format_to(std::back_inserter(out), "[{:02}:{:02}] {}: {}", minutes, seconds,
                     label->second, e.text);
    else
      fmt::format_to(std::back_inserter(out), "[{:02}:{:02}] {}", minutes, seconds, e.text);
  }
  return fmt::to_string(out);
}

std::string text(const zc_engine::Engine& engine, const std::string& id, TextPart part) {
  if (part == TextPart::Summary) {
    auto summary = summary_text(engine, id);
    if (!summary) throw zc_core::Error("There is no AI summary yet");
    return std::move(*summary);
  }
  const auto events = engine.transcript(id);
  if (events.empty()) throw zc_core::Error("There is no transcript yet");
  const auto labels = zc_engine::exports::speaker_labels(
      zc_engine::exports::stored_speaker_views(*engine.store(), id, events),
      zc_engine::exports::norm_lang(engine.config().output_lang));
  return transcript_lines(events, labels);
}

// Both conditions below are needed for the placeholder: a report that is not final yet is returned
// even when it names no model.
std::optional<std::string> summary_markdown(const zc_engine::Engine& engine,
                                            const std::string& id) {
  auto report = engine.store()->report(id);
  if (!report) return std::nullopt;
  // A final report that no model wrote is the placeholder of a recording without a summary.
  if (report->is_final && !report->model) return std::nullopt;
  return std::move(report->body);
}

// Blank lines and "# " titles are skipped only until the first kept line; later headings just lose
// their marks. "# Title", an empty line, "## Plan" and "- use `x`" become "Plan" and "- use x".
// List markers and emphasis stay as written.
std::optional<std::string> markdown_to_text(std::string_view markdown) {
  std::string out;
  bool started = false;
  for (const auto line : text_lines(markdown)) {
    if (!started && (text_rules::is_blank(line) || line.starts_with("# "))) continue;
    if (started) out.push_back('\n');
    started = true;
    std::string_view kept = line;
    while (!kept.empty() && kept.front() == '#') kept.remove_prefix(1);
    for (const char c : text_rules::trim(kept))
      if (c != '`') out.push_back(c);
  }
  // A summary that held nothing but a title ends up empty here and counts as no summary, which
  // makes text() throw.
  const auto trimmed = text_rules::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> summary_text(const zc_engine::Engine& engine, const std::string& id) {
  const auto markdown = summary_markdown(engine, id);
  if (!markdown) return std::nullopt;
  return markdown_to_text(*markdown);
}

// Cutting by code points keeps a multi-byte UTF-8 character whole. Equal sizes mean that nothing
// was cut, so a text of exactly 240 code points gets no ellipsis.
std::string excerpt(std::string_view text) {
  const auto head = text_rules::first_code_points(text, kExcerptChars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

// The two fields are filled independently, so a recording with a transcript and no summary still
// gets a preview. Only the first few events are requested, which spares reading a long transcript
// for a short excerpt.
RecordingPreview preview(const zc_engine::Engine& engine, const std::string& id) {
  RecordingPreview out;
  std::string joined;
  bool first = true;
  for (const auto& e : engine.store()->transcript_head(id, kPreviewEvents)) {
    if (!first) joined.push_back(' ');
    first = false;
    joined.append(e.text);
  }
  if (!joined.empty()) out.transcript = excerpt(joined);
  if (auto summary = summary_text(engine, id)) out.summary = excerpt(*summary);
  return out;
}

// Makes one path component from a free name: "a/b:c" with "pdf" becomes "a-b-c.pdf". Non-ASCII
// letters pass through. Leading dots are dropped, so the result is neither a hidden file nor a
// parent reference, and a name with nothing left gets the fallback stem.
std::string file_name(std::string_view name, std::string_view extension) {
  std::string safe;
  safe.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the "< 0x20" test,
    // turning UTF-8 letters into dashes.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                     std::string_view::npos) {
      safe.push_back('-');
    } else if (c == 0xc2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      safe.push_back('-');  // a C1 control character
      // The two bytes encode one character, so the second is consumed here and a single dash
      // replaces both.
      ++i;
    } else {
      safe.push_back(static_cast<char>(c));
    }
  }
  std::string_view stem = text_rules::trim(safe);
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  std::string out(stem.empty() ? std::string_view("Harkwell") : stem);
  out.push_back('.');
  out.append(extension);
  return out;
}

void copy(Shell& shell, const std::string& text) {
  if (!shell.copy_text(text)) throw zc_core::Error("Could not copy text");
}

}  // namespace harkwell_desktop::recording_files
