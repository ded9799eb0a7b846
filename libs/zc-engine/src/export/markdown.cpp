// The Markdown transcript: the stored report (or a title) in front, then one line per segment.
#include "render.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_store/store.hpp"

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

std::string_view kind_word(const LangWords& words, const std::string& kind) {
  if (kind == "mic") return words.mic;
  if (kind == "mac_app") return words.app;
  if (kind == "chromium_tab") return words.tab;
  return kind;
}

}  // namespace

std::string render_markdown(zc_store::Store& store, const ExportInput& in) {
  const auto& words = words_for(in.lang);
  const auto title = display_title(in.row);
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
    if (label) out.append("**").append(*label).append(":** ");
    out.append(event.text).append("\n\n");
  }
  return out;
}

}  // namespace zc_engine::exports
