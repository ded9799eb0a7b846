/*
 * Builds the input files for document tests in memory and gives them a place on disk. make_pdf
 * draws text with cairo, make_zip packs named entries with libzip, and make_docx wraps a body in
 * the parts a Word file needs and hands them to make_zip. TempDir owns a fresh directory for as
 * long as the object lives; make_zip uses one itself, since it writes the archive to a file and
 * reads it back.
 */
#include "zc_test/documents.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <stdlib.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zc_test {

namespace {

// Cairo calls this repeatedly while it produces the PDF; `closure` is the string given to the
// surface, and the blocks are joined in order.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the XXXXXX in place, so it needs this writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zc-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary path, so it compares equal to paths that other code
  // has resolved.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
  // `name` may hold subdirectories, which are created as needed; an existing file is replaced.
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

// Each string becomes one page and each of its lines one line of text, without wrapping. Baselines
// lie at 40, 53, 66 and so on, so the 62nd line sits at 40 + 61 * 13 = 833, the last one within
// the height of 842.
std::string make_pdf(const std::vector<std::string>& pages) {
  std::string bytes;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_to_string, &bytes, 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  for (const auto& page : pages) {
    std::istringstream lines(page);
    std::string line;
    double y = 40;
    while (std::getline(lines, line)) {
      if (!line.empty()) {
        cairo_move_to(cr, 40, y);
        cairo_show_text(cr, line.c_str());
      }
      // Outside the check, so a blank line still takes up its space.
      y += 13;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing pushes the rest of the PDF through the callback. It must come before the status is
  // read and before `bytes` is complete.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return bytes;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const auto path = dir.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The final 0 tells libzip not to free the buffer, which still belongs to `entries`.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // A repeated name replaces the earlier entry. Once added, the source belongs to the archive,
    // so it is freed here just on failure.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The sources point into `entries`, which live until the archive is written here.
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be released.
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
  return read_file(path);
}

// `body` goes in unescaped: the caller passes ready WordprocessingML, such as w:p elements, with
// special characters already escaped.
std::string docx_document_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body>" +
         body + "</w:body></w:document>";
}

std::string make_docx(const std::string& body) {
  const std::string content_types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)";
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";
  // The entry name of the main part must match both the PartName in the content types and the
  // Target in the relationships.
  return make_zip({{"[Content_Types].xml", content_types},
                   {"_rels/.rels", rels},
                   {"word/document.xml", docx_document_xml(body)}});
}

}  // namespace zc_test
