#pragma once
// Turning one stored recording into a downloadable document (Markdown with the report in front,
// SRT, WebVTT or a JSON bundle), plus the pieces other views share: speaker labels in the eight
// interface languages and deep links into a recording's source video. Pure functions over the
// store; safe to call from any thread (the store serialises its reads). Nothing is written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/speaker_view.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {
class Store;
}

namespace zc_engine {
class Engine;
}

namespace zc_engine::exports {

enum class ExportFormat : int { markdown = 0, srt = 1, webvtt = 2, json = 3 };

struct ExportResult {
  std::string bytes;  // UTF-8 text
  std::string content_type;
};

// What an export reads besides the store: the recording's speakers and the interface language.
struct ExportOptions {
  std::vector<zc_core::SpeakerView> speakers;
  std::string output_lang;
};

// One of "en", "es", "de", "fr", "ja", "ru", "zh", "pt"; anything unknown or blank gives "en".
std::string norm_lang(std::string_view tag);

// The display label of each speaker index: empty for no speaker or one unnamed speaker; else every
// speaker's name, or the language's speaker word and its index ("Speaker 2", "说话人 2").
std::map<std::int64_t, std::string> speaker_labels(const std::vector<zc_core::SpeakerView>& speakers,
                                                   std::string_view lang);

// A link to the source video at a media time in whole seconds, for keys "youtube:<id>" and
// "bilibili:<id>" whose id is well formed; none for anything else or without a media time.
std::optional<std::string> video_link(const std::optional<std::string>& video_key,
                                      bool has_media_time, std::int64_t media_ms);

// Exports the recording with the given format index (0 Markdown, 1 SRT, 2 WebVTT, 3 JSON).
// Throws "no session {id}" for an unknown recording, "Unknown export format" for another index,
// and the store's errors as they are.
ExportResult export_from_store(zc_store::Store& store, const std::string& id, int format,
                               const ExportOptions& options);

// export_from_store over the engine's store, its settings' "output_lang" and the recording's
// stored speakers. Blocking.
ExportResult export_recording(const Engine& engine, const std::string& id, int format);

// The recording's stored speakers as views (names of linked voices, segment counts from
// `transcript`), by index; no suggestions.
std::vector<zc_core::SpeakerView> stored_speaker_views(
    zc_store::Store& store, const std::string& id,
    const std::vector<zc_core::TranscriptEvent>& transcript);

}  // namespace zc_engine::exports
