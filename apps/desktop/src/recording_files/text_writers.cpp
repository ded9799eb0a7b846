/*
 * Writes a heading and a body of plain text in the chosen format. write_text picks the layout and,
 * except for PDF, whose writer takes the path itself, builds the whole content in memory before
 * write_file_atomically stores it. text_lines is the line splitter for the Markdown branch and for
 * markdown_to_text.
 */
#include <string>

#include "harkwell_desktop/recording_files/atomic_file.hpp"
#include "harkwell_desktop/recording_files/writers.hpp"

namespace harkwell_desktop::recording_files {

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
// newline opens no extra line, and empty text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

void write_text(const std::filesystem::path& path, TextFormat format, std::string_view heading,
                std::string_view text) {
  switch (format) {
    case TextFormat::Pdf:
      write_pdf(path, heading, text);
      return;
    case TextFormat::Docx:
      write_file_atomically(path, docx(heading, text));
      return;
    case TextFormat::Txt: {
      std::string out;
      // Three extra bytes: two newlines after the heading and one at the end.
      out.reserve(heading.size() + text.size() + 3);
      out.append(heading).append("\n\n").append(text).push_back('\n');
      write_file_atomically(path, out);
      return;
    }
    case TextFormat::Markdown: {
      std::string out;
      // The extra tenth is an estimate for the two spaces added at line breaks; the string still
      // grows if there are many short lines.
      out.reserve(heading.size() + text.size() * 11 / 10 + 8);
      out.append("# ").append(heading).append("\n\n");
      const auto lines = text_lines(text);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Two spaces before a newline are a hard break in Markdown; without them a renderer would
        // join adjacent transcript lines into one paragraph.
        if (i) out.append("  \n");
        out.append(lines[i]);
      }
      out.push_back('\n');
      write_file_atomically(path, out);
      return;
    }
  }
}

}  // namespace harkwell_desktop::recording_files
