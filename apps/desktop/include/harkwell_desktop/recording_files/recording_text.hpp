#pragma once
// A recording as plain text: its transcript lines, its AI summary as Markdown and as plain text,
// the short preview of both, safe file names and the clipboard. Functions over the engine's store;
// safe from any thread (the store serialises its reads). Failures throw zc_core::Error with the
// message the user sees, or the store's own error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_core/transcript.hpp"

namespace zc_engine {
class Engine;
}

namespace harkwell_desktop {
class Shell;
}

namespace harkwell_desktop::recording_files {

enum class TextPart : std::uint8_t { Transcript = 0, Summary = 1 };

// The part as the user interface sends it: "transcript" or "summary", or an object whose one key
// is one of them with a null value. Anything else throws zc_core::Error("Invalid argument part").
TextPart text_part_from_json(const nlohmann::json& value);

struct RecordingPreview {
  std::optional<std::string> transcript;
  std::optional<std::string> summary;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = RecordingPreview;
    return std::tuple{field("transcript", &T::transcript), field("summary", &T::summary)};
  }
  bool operator==(const RecordingPreview&) const = default;
};

// "[mm:ss] label: text" per event ("[mm:ss] text" without a label), minutes not wrapped at 60,
// joined by line feeds with none at the end.
std::string transcript_lines(const std::vector<zc_core::TranscriptEvent>& events,
                             const std::map<std::int64_t, std::string>& labels);

// The plain text of a part. "There is no transcript yet" / "There is no AI summary yet".
std::string text(const zc_engine::Engine& engine, const std::string& id, TextPart part);

// The stored report's Markdown; none without a report or for a final report without a model.
std::optional<std::string> summary_markdown(const zc_engine::Engine& engine,
                                            const std::string& id);
// summary_markdown as plain text (leading headings dropped, "#" and backticks removed); none
// when nothing is left.
std::optional<std::string> summary_text(const zc_engine::Engine& engine, const std::string& id);
std::optional<std::string> markdown_to_text(std::string_view markdown);

// The first 240 characters (code points), with "…" when there were more.
std::string excerpt(std::string_view text);

// The texts of the first four transcript events and the summary text, each as an excerpt. Reads
// only the first four events of the transcript.
RecordingPreview preview(const zc_engine::Engine& engine, const std::string& id);

// "{stem}.{extension}" with the characters that paths and dialogs refuse replaced by "-",
// surrounding white space and leading dots removed; "Harkwell" when nothing is left.
std::string file_name(std::string_view name, std::string_view extension);

// Puts `text` on the clipboard through the shell; "Could not copy text" when it was refused.
void copy(Shell& shell, const std::string& text);

}  // namespace harkwell_desktop::recording_files
