#pragma once
// The document writers behind exports::export_from_store, one per format, over what every
// format reads first. Internal to the engine library.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/speaker_view.hpp"
#include "zc_core/transcript.hpp"
#include "zc_store/session_row.hpp"

namespace zc_store {
class Store;
}

namespace zc_engine::exports {

struct ExportInput {
  zc_store::SessionRow row;
  std::vector<zc_core::TranscriptEvent> transcript;
  std::vector<zc_core::SpeakerView> speakers;
  std::map<std::int64_t, std::string> labels;
  std::string lang;  // normalised

  // The event's speaker label when it has one, else null.
  const std::string* label_of(const zc_core::TranscriptEvent& event) const;
};

std::string render_markdown(zc_store::Store& store, const ExportInput& in);
std::string render_srt(const ExportInput& in);
std::string render_webvtt(const ExportInput& in);
std::string render_json(zc_store::Store& store, const ExportInput& in);

// The interface words of a normalised language.
struct LangWords {
  std::string_view speaker, source, started, transcript, mic, app, tab;
};
const LangWords& words_for(std::string_view lang);

// "<", ">" and spaces percent-encoded, so the text stays inside a Markdown autolink.
std::string encode_autolink(std::string_view url);

}  // namespace zc_engine::exports
