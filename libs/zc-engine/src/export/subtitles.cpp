// SRT and WebVTT documents of a recording's transcript.
#include <algorithm>
#include <cstdio>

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

}  // namespace

std::string render_srt(const ExportInput& in) {
  std::string out;
  std::int64_t number = 0;
  for (const auto& event : in.transcript) {
    out += std::to_string(++number);
    out += '\n';
    append_time(out, event.start_ms, ',');
    out += " --> ";
    append_time(out, event.end_ms, ',');
    out += '\n';
    if (const auto* label = in.label_of(event)) {
      out += cue_text(*label + ": " + event.text);
    } else {
      out += cue_text(event.text);
    }
    out += "\n\n";
  }
  return out;
}

std::string render_webvtt(const ExportInput& in) {
  std::string out = "WEBVTT\n\n";
  for (const auto& event : in.transcript) {
    append_time(out, event.start_ms, '.');
    out += " --> ";
    append_time(out, event.end_ms, '.');
    out += '\n';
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
