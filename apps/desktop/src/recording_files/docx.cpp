// The Word document is written by hand: three stored ZIP entries with fixed headers (no time
// stamps, no extra fields), so the same text always gives the same bytes.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "harkwell_desktop/recording_files/writers.hpp"

namespace harkwell_desktop::recording_files {

namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

static_assert(kContentTypes.size() == 429 && kRelationships.size() == 297);

constexpr std::string_view kSection =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="0" w:footer="0" w:gutter="0"/>)"
    R"(</w:sectPr>)";

// Control characters other than the tab are not allowed in XML 1.0 text (or are invisible in it):
// C0 and DEL are single bytes, C1 are U+0080..U+009F, encoded as C2 80..C2 9F.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out.append("&quot;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
}

void append_paragraph(std::string& out, std::string_view run_properties, std::string_view text) {
  out.append("<w:p><w:r>").append(run_properties).append(R"(<w:t xml:space="preserve">)");
  append_escaped(out, text);
  out.append("</w:t></w:r></w:p>");
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Entry {
  std::string_view name;
  std::string_view data;
};

// Version needed through extra field length: the 26 bytes that the local header and the central
// directory share.
void put_common(std::string& out, const Entry& e) {
  put16(out, 20);      // version needed to extract
  put16(out, 0x0800);  // names are UTF-8
  put16(out, 0);       // stored
  put16(out, 0);       // time
  put16(out, 0x0021);  // 1 January 1980
  put32(out, static_cast<std::uint32_t>(
                 ::crc32_z(0L, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
  put32(out, static_cast<std::uint32_t>(e.data.size()));
  put32(out, static_cast<std::uint32_t>(e.data.size()));
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

std::string docx(std::string_view heading, std::string_view text) {
  std::string document;
  document.reserve(text.size() + text.size() / 4 + 1024);
  document.append(kDeclaration)
      .append(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)")
      .append("<w:body>");
  append_paragraph(document, R"(<w:rPr><w:b/><w:sz w:val="32"/></w:rPr>)", heading);
  for (const auto line : text_lines(text)) append_paragraph(document, {}, line);
  document.append(kSection).append("</w:body></w:document>");

  const std::array<Entry, 3> entries{{{"[Content_Types].xml", kContentTypes},
                                      {"_rels/.rels", kRelationships},
                                      {"word/document.xml", document}}};
  std::string zip;
  zip.reserve(document.size() + kContentTypes.size() + kRelationships.size() + 512);
  std::array<std::uint32_t, 3> offsets{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    put_common(zip, entries[i]);
    zip.append(entries[i].name).append(entries[i].data);
  }
  const auto directory_start = static_cast<std::uint32_t>(zip.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put32(zip, 0x02014b50);
    put16(zip, 20);  // version made by
    put_common(zip, entries[i]);
    put16(zip, 0);  // comment length
    put16(zip, 0);  // disk number start
    put16(zip, 0);  // internal attributes
    put32(zip, 0);  // external attributes
    put32(zip, offsets[i]);
    zip.append(entries[i].name);
  }
  const auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory_start;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 3);
  put16(zip, 3);
  put32(zip, directory_size);
  put32(zip, directory_start);
  put16(zip, 0);
  return zip;
}

}  // namespace harkwell_desktop::recording_files
