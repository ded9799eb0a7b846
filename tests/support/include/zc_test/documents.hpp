#pragma once
// Reference-document fixtures: PDFs drawn with cairo (one text line per line of a page's text),
// ZIP archives and DOCX files written with libzip from XML strings, and a temporary folder that
// removes itself. Thread-safe: no shared state.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zc_test {

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction. Its path is canonical.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / name, written with `bytes`.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The bytes of a PDF with one page per element of `pages`; each line of a page's text is drawn
// as one line of text, an empty text leaves the page blank.
std::string make_pdf(const std::vector<std::string>& pages);

// The bytes of a ZIP archive holding `entries` (name, content), compressed.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The bytes of a DOCX file whose word/document.xml is a WordprocessingML document with `body`
// (the XML inside <w:body>), beside the content-types and relationship parts.
std::string make_docx(const std::string& body);

// word/document.xml of make_docx for `body`.
std::string docx_document_xml(const std::string& body);

}  // namespace zc_test
