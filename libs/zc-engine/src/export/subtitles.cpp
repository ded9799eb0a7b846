// SRT and WebVTT documents of a recording's transcript. Both write one cue per event that shows
// something, each at least a millisecond long.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "render.hpp"

namespace zc_engine::exports {

namespace {

void append_time(std::string& out, std::int64_t ms, char separator) {
  const auto t = std::max<std::int64_t>(ms, 0);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld",
                              static_cast<long long>(t / 3600000),
                              static_cast<long long>(t / 60000 % 60),
                              static_cast<long long>(t / 1000 % 60), separator,
                              static_cast<long long>(t % 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A cue ends at its first blank line and its timing line is found by "-->", so cue text keeps
// neither: blank lines are dropped and every "-->" becomes "->".
std::string cue_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    pos = end + 1;
  }
  for (auto at = out.find("-->"); at != std::string::npos; at = out.find("-->", at == 0 ? 0 : at - 1)) {
    out.erase(at, 1);
  }
  return out;
}

// A voice tag ends at its first ">": the label goes in with "<" and ">" removed and every other
// character kept, so that a reader that skips the tag skips all of the label (an escaped "&lt;"
// there is turned back into text by some readers and glued onto the caption).
std::string voice_label(std::string_view label) {
  std::string kept;
  for (const char c : label)
    if (c != '<' && c != '>') kept += c;
  return cue_text(kept);
}

// SubRip has no escapes, and its readers take "<" as the start of a tag: a label such as
// "<Lead>" or words such as "<b>" would be left out or turn the rest of the cue bold. Entities
// are no help: some readers decode "&lt;", others show it as typed. The brackets become the
// single angle quotation marks, which no reader treats as markup and every subtitle font has.
std::string srt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      out += "‹";
    else if (c == '>')
      out += "›";
    else
      out += c;
  }
  return cue_text(out);
}

void append_vtt_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Where a cue starts and ends: never before zero, and ending at least 1 ms after its start.
// Readers and validators refuse a cue that ends where it starts or earlier; an event stored that
// way (a reversed one too) is shown for the shortest time there is.
struct CueTimes {
  std::int64_t start_ms;
  std::int64_t end_ms;
};

CueTimes cue_times(const zc_core::TranscriptEvent& event) {
  const auto start = std::max<std::int64_t>(event.start_ms, 0);
  const auto shortest = start < std::numeric_limits<std::int64_t>::max() ? start + 1 : start;
  return {start, std::max(event.end_ms, shortest)};
}

void append_times(std::string& out, const zc_core::TranscriptEvent& event, char separator) {
  const auto times = cue_times(event);
  append_time(out, times.start_ms, separator);
  out += " --> ";
  append_time(out, times.end_ms, separator);
  out += '\n';
}

// A cue with nothing to show: no speaker and no words. SubRip readers lose track of a cue
// without a text line, and an empty caption is no use in either format.
bool shows_nothing(const ExportInput& in, const zc_core::TranscriptEvent& event) {
  return in.label_of(event) == nullptr && cue_text(event.text).empty();
}

}  // namespace

std::string render_srt(const ExportInput& in) {
  std::string out;
  std::int64_t number = 0;
  for (const auto& event : in.transcript) {
    if (shows_nothing(in, event)) continue;
    out += std::to_string(++number);
    out += '\n';
    append_times(out, event, ',');
    if (const auto* label = in.label_of(event)) {
      out += srt_text(*label + ": " + event.text);
    } else {
      out += srt_text(event.text);
    }
    out += "\n\n";
  }
  return out;
}

std::string render_webvtt(const ExportInput& in) {
  std::string out = "WEBVTT\n\n";
  for (const auto& event : in.transcript) {
    if (shows_nothing(in, event)) continue;
    append_times(out, event, '.');
    if (const auto* label = in.label_of(event)) {
      out += "<v ";
      out += voice_label(*label);
      out += '>';
    }
    append_vtt_escaped(out, cue_text(event.text));
    out += "\n\n";
  }
  return out;
}

}  // namespace zc_engine::exports
