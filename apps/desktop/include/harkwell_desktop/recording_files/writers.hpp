#pragma once
// The document writers behind the text exports: plain text, Markdown, a minimal Word document and
// PDF. Every file is written through an AtomicFile, so a failed write leaves the old file as it
// was and no temporary file behind. Pure apart from the file written; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell_desktop::recording_files {

enum class TextFormat : std::uint8_t { Pdf = 0, Docx = 1, Txt = 2, Markdown = 3 };

// The lines of `text`: each ends at a line feed, a carriage return just before it is dropped, and
// a final line feed makes no empty last line. Views into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

// Writes `heading` and `text` at `path` in `format`. Errors: the operating system's
// (std::system_error) for the plain writes, the PDF writer's zc_core::Error messages for Pdf.
void write_text(const std::filesystem::path& path, TextFormat format, std::string_view heading,
                std::string_view text);

// The Word document of `heading` and `text`: a stored ZIP of three entries. Never fails.
std::string docx(std::string_view heading, std::string_view text);

// Where a PDF page puts its text, in points; the exports use A4 with 50-point margins.
struct PdfPage {
  double width = 595;
  double height = 842;
  double left = 50;
  double top = 50;
  double text_width = 495;
  double text_height = 742;
  double font_size = 12;
};

// The PDF of `heading`, two line feeds and `text`, in "Helvetica" at the page's font size, wrapped
// at words and then characters. Errors (zc_core::Error): "Invalid export path" for a path that is
// not UTF-8 or is a folder, "Could not create the PDF" when cairo refuses the document, "Could
// not fit the export on a PDF page" when a page would hold no line; the file's own errors as
// std::system_error.
void write_pdf(const std::filesystem::path& path, std::string_view heading, std::string_view text,
               const PdfPage& page = {});

}  // namespace harkwell_desktop::recording_files
