// The Markdown transcript: the stored report (or a title) in front, then one entry per segment
// whose label and text read back as they were said.
#include "render.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_store/store.hpp"

#include <string_view>
#include <vector>

namespace zc_engine::exports {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string display_title(const zc_store::SessionRow& row) {
  if (row.name) {
    const auto name = trimmed(*row.name);
    if (!name.empty()) return std::string(name);
  }
  return row.title;
}

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

// Characters that open or close markup anywhere in a line: escapes, code spans, emphasis, links,
// and what renderers with the common extensions read as strikethrough or table cells.
bool marks_inline(char c) {
  return c == '\\' || c == '`' || c == '*' || c == '_' || c == '[' || c == ']' || c == '~' ||
         c == '|';
}

// Characters that open a block at the start of a line: a heading, a quote, a list item, a
// heading underline.
bool marks_block(char c) {
  return c == '#' || c == '>' || c == '-' || c == '+' || c == '=';
}

// One line of text as Markdown shows it, nothing read as markup: "<" and "&" as entities (raw
// HTML, autolinks, entities), the other markup characters behind a backslash, and the "." or ")"
// after leading digits (an ordered list). In a heading every "#" is escaped as well: a heading
// drops a closing run of them ("Room #" would lose its "#").
void append_line(std::string& out, std::string_view line, bool in_heading = false) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      if (marks_inline(c) || (i == 0 && marks_block(c)) || (in_heading && c == '#') ||
          (i == digits && digits > 0 && (c == '.' || c == ')')))
        out += '\\';
      out += c;
    }
  }
}

// The lines of `text`, white space trimmed, blank ones dropped.
std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_line_break(text[end])) ++end;
    const auto line = trimmed(text.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Text that stays one entry: its lines joined by hard line breaks (a blank line would end the
// entry's paragraph and leave the rest without its time and speaker).
std::string markdown_text(std::string_view text) {
  std::string out;
  for (const auto line : nonblank_lines(text)) {
    if (!out.empty()) out += "\\\n";
    append_line(out, line);
  }
  return out;
}

// The recording's title on one line (a heading and the source line both end at a line break),
// escaped as a transcript line is: it comes from outside (a page title, an app's window) and
// must not become markup in the document.
std::string markdown_title(std::string_view title) {
  std::string joined;
  for (const auto line : nonblank_lines(title)) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  std::string out;
  append_line(out, joined, true);
  return out;
}

std::string_view kind_word(const LangWords& words, const std::string& kind) {
  if (kind == "mic") return words.mic;
  if (kind == "mac_app") return words.app;
  if (kind == "chromium_tab") return words.tab;
  return kind;
}

}  // namespace

std::string render_markdown(zc_store::Store& store, const ExportInput& in) {
  const auto& words = words_for(in.lang);
  const auto title = markdown_title(display_title(in.row));
  std::string out;
  if (const auto report = store.report(in.row.id)) {
    out = report->body;
  } else {
    out = "# " + title + "\n\n";
  }
  out += "\n---\n\n";
  out.append(words.source).append(": ").append(title).append(" (");
  out.append(kind_word(words, in.row.kind)).append(")  \n");
  if (in.row.url) out.append("URL: <").append(encode_autolink(*in.row.url)).append(">  \n");
  out.append(words.started).append(": ").append(in.row.started_at).append("\n\n## ");
  out.append(words.transcript).append("\n\n");

  for (const auto& event : in.transcript) {
    const auto* label = in.label_of(event);
    std::optional<std::string> link;
    if (event.media_start_ms) link = video_link(in.row.video_key, true, *event.media_start_ms);
    if (link) {
      out.append("[`[").append(zc_insight::fmt_ts(*event.media_start_ms)).append("]`](");
      out.append(*link).append(") ");
    } else {
      out.append("`[").append(zc_insight::fmt_ts(event.start_ms)).append("]` ");
    }
    if (label) out.append("**").append(markdown_text(*label)).append(":** ");
    out.append(markdown_text(event.text)).append("\n\n");
  }
  return out;
}

}  // namespace zc_engine::exports
