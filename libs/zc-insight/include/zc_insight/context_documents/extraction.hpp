#pragma once
// Text extraction of reference documents (plain text, Markdown, PDF, DOCX) as pages, under the
// size and text limits, with the content digest that proves a file is the one scanned before.
// Blocking file work for the blocking pool; no state, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_insight::context_documents {

// One page of extracted text. `locator` says where it sits: "1" for a whole text or DOCX
// document, the page number from 1 for a PDF page, the heading for a Markdown section ("1" before
// the first heading).
struct Page {
  std::string locator;
  std::string text;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("locator", &Page::locator), field("text", &Page::text)};
  }
  bool operator==(const Page&) const = default;
};

// Limits of one document.
inline constexpr std::uint64_t kMaxDocumentBytes = 20u << 20;  // the file, and a DOCX's XML
inline constexpr std::size_t kMaxPdfPages = 200;
inline constexpr std::size_t kMaxExtractedBytes = 1'000'000;
inline constexpr std::size_t kMaxLocatorChars = 120;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);

// True when the file name's extension, ASCII lower-cased, is md, txt, pdf or docx. A name that
// starts with a dot and has no other dot has none; an extension that is not UTF-8 is unsupported.
bool supported(const std::filesystem::path& path);

// The content hash of a document and its pages.
struct ExtractedDocument {
  std::string hash;
  std::vector<Page> pages;
};

// Reads and extracts the document at `path`, which must be its canonical path. When
// `expected_hash` is given the file must still have it. Reads at most the size limit plus one
// byte, whatever the file's size. Throws zc_core::Error with a one-sentence message: "Source
// location changed", "Source is not a regular file", "Documents are limited to 20 MiB", "Source
// contents changed", "Unsupported document format", "DOCX text exceeds the extraction limit",
// "Invalid PDF", "Encrypted PDF requires an unlocked source", "PDF documents are limited to 200
// pages", "Extracted text is too long", "No selectable text found", "Invalid UTF-8 at byte N",
// or the text of the operating system, the ZIP reader or the XML reader.
ExtractedDocument read_document(const std::filesystem::path& path,
                                const std::optional<std::string>& expected_hash);

// The sections of a Markdown text: a new page at every ATX heading (1 to 6 "#" and a space)
// outside fenced blocks, located by the heading text cut to 120 characters; text before the
// first heading is page "1"; a section of only white space is carried into the next one.
std::vector<Page> markdown(std::string_view text);

}  // namespace zc_insight::context_documents
