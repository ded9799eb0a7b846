/*
 * Unpacks the main XML entry of a ZIP archive held in memory and gathers its plain text. The entry
 * is read into a string under a size cap, the string is parsed in place, and the tree is then
 * walked in document order, with references decoded as text runs are met. The XML string must
 * outlive the tree, which points into it. Limits apply both to the unpacked XML and to the
 * gathered text, and failures of the ZIP or XML reader leave as zc_core::Error.
 */
#include "docx_text.hpp"

#include <zip.h>

#include <pugixml.hpp>

#include <charconv>
#include <memory>

#include "unicode_text.hpp"
#include "zc_core/error.hpp"
#include "zc_insight/context_documents/extraction.hpp"
#include "zc_core/utf8.hpp"

namespace zc_insight::context_documents::detail {

namespace {

constexpr std::string_view kDocumentEntry = "word/document.xml";

// The archive is only read, so it is discarded rather than closed, which would be the call that
// writes changes back.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

[[noreturn]] void fail_archive(zip_t* archive) {
  throw zc_core::Error(zip_strerror(archive));
}

[[noreturn]] void exceeds_limit() {
  throw zc_core::Error("DOCX text exceeds the extraction limit");
}

// The bytes of the main document entry, at most the limit; more fails.
std::string read_document_entry(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from the caller's bytes, which
  // must stay alive as long as the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw zc_core::Error(message);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A successful open takes over the source, but a failed one does not, so it has to be freed
    // here.
    zip_source_free(source);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw zc_core::Error(message);
  }
  zip_error_fini(&error);

  const zip_int64_t index = zip_name_locate(archive.get(), kDocumentEntry.data(), 0);
  if (index < 0) fail_archive(archive.get());
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
    fail_archive(archive.get());
  // Refuses an entry that admits to being too large before any memory is reserved for it.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kMaxDocumentBytes) exceeds_limit();

  // Declared after the archive and therefore closed before it.
  std::unique_ptr<zip_file_t, EntryCloser> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) fail_archive(archive.get());
  // The declared size may lie: read in pieces and stop one byte past the limit.
  std::string xml;
  xml.reserve((stat.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(stat.size) + 1 : 1 << 16);
  char buffer[1 << 16];
  while (xml.size() <= kMaxDocumentBytes) {
    // Asks for at most one byte beyond the limit in total, which is enough to tell a full entry
    // from an oversized one. The loop condition keeps this at 1 or more.
    const zip_uint64_t want =
        std::min<zip_uint64_t>(sizeof buffer, kMaxDocumentBytes + 1 - xml.size());
    const zip_int64_t got = zip_fread(entry.get(), buffer, want);
    if (got < 0) throw zc_core::Error(zip_file_strerror(entry.get()));
    if (got == 0) break;
    xml.append(buffer, static_cast<std::size_t>(got));
  }
  if (xml.size() > kMaxDocumentBytes) exceeds_limit();
  return xml;
}

using zc_core::utf8::append;

// The character of a numeric reference body ("#65", "#x41"); throws for one that names no
// character XML allows.
char32_t numeric_reference(std::string_view body) {
  // The caller has checked that the body starts with '#'. For "#x41" the 'x' goes as well, and
  // "41" in base 16 gives 65, the letter A.
  body.remove_prefix(1);
  int base = 10;
  if (!body.empty() && body.front() == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
  // Parsing must use up the whole body, so "#12a" fails, as does a number too large for 32 bits.
  // The ranges leave out zero, most control characters and the surrogates 0xD800 to 0xDFFF.
  const bool valid =
      !body.empty() && ec == std::errc() && end == body.data() + body.size() &&
      (value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
       (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF));
  if (!valid) throw zc_core::Error("Invalid character reference");
  return static_cast<char32_t>(value);
}

// Appends run text with its references decoded: numeric ones and the five predefined names;
// other names are dropped.
void append_run_text(std::string& out, std::string_view raw) {
  // Each round copies the text up to the next '&' and then handles one reference. "a&lt;b" adds
  // "a", then "<", and the last round adds "b" and returns.
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) return;
    const auto semi = raw.find(';', amp);
    if (semi == std::string_view::npos) throw zc_core::Error("Unterminated entity reference");
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name.starts_with('#')) {
      append(out, numeric_reference(name));
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    }
    raw.remove_prefix(semi + 1);
  }
}

// Drops the namespace prefix, so "w:t" is compared as "t" whatever prefix the document uses.
std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void check_text_limit(const std::string& text) {
  if (text.size() > kMaxExtractedBytes) throw zc_core::Error("Extracted text is too long");
}

}  // namespace

std::string docx_text(std::string_view bytes) {
  std::string xml = read_document_entry(bytes);

  // Elements and text only, white-space-only text kept, references left for append_run_text:
  // no escapes, no end-of-line normalisation, no document type, CDATA, comments or instructions.
  // Parsed in place: the document points into `xml`, which outlives it.
  pugi::xml_document doc;
  // Decoding references here as well would do it twice: "&amp;lt;" would end as "<" instead of
  // "&lt;".
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      xml.data(), xml.size(), pugi::parse_minimal | pugi::parse_ws_pcdata, pugi::encoding_auto);
  if (!parsed)
    throw zc_core::Error(std::string(parsed.description()) + " at byte " +
                         std::to_string(parsed.offset));

  std::string text;
  // True while inside a "t" element. Text elsewhere, such as the white space between elements that
  // the parser keeps, is ignored.
  bool in_run = false;
  pugi::xml_node node = doc.first_child();
  // A loop rather than recursion, so deep nesting does not use up the call stack.
  while (node) {
    bool descend = false;
    if (node.type() == pugi::node_element) {
      const std::string_view name = local_name(node);
      // Childless elements are never descended into and so never reach the end handling below. An
      // empty paragraph adds no line feed, and an empty "t" must not set in_run, as nothing would
      // clear it.
      if (!node.first_child()) {
        if (name == "br" || name == "tab") text += ' ';
      } else {
        if (name == "t") in_run = true;
        descend = true;
      }
    } else if (node.type() == pugi::node_pcdata && in_run) {
      append_run_text(text, node.value());
    }
    check_text_limit(text);
    if (descend) {
      node = node.first_child();
      continue;
    }
    // On to the next node in document order, ending every element left on the way up.
    while (true) {
      if (pugi::xml_node sibling = node.next_sibling()) {
        node = sibling;
        break;
      }
      // The parent's last child is done, so the parent ends here. Above the root element comes the
      // document node, which is not an element and ends the walk.
      node = node.parent();
      if (node.type() != pugi::node_element) {
        node = pugi::xml_node();
        break;
      }
      const std::string_view name = local_name(node);
      // A row with the cells A and B, each holding one paragraph, becomes "A\n\tB\n\t\n": a line
      // feed per paragraph, a tab per cell and a line feed for the row.
      if (name == "t") {
        in_run = false;
      } else if (name == "tr" || name == "p") {
        text += '\n';
      } else if (name == "tc") {
        text += '\t';
      }
      check_text_limit(text);
    }
  }
  return zc_insight::detail::valid_utf8(text);
}

}  // namespace zc_insight::context_documents::detail
