// The document writers: plain text and Markdown byte for byte, the Word document's ZIP layout and
// what readers make of it, the PDF as poppler and qpdf see it, and the old file kept whole when a
// write fails midway.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <zip.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>

#include "files_fixture.hpp"
#include "harkwell_desktop/recording_files/writers.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::files_testing {
namespace {

namespace fs = std::filesystem;
using recording_files::TextFormat;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // Leaves `status` untouched when no shell could be started, which is why callers set it to -1
  // beforehand.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  // A command ended by a signal has no exit status and is reported as -1, so it cannot pass for
  // success.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Reads four bytes with the lowest first, as ZIP stores them, by starting at the highest: 50 4b 03
// 04 gives 0x04034b50. Without the cast, bytes from 0x80 up could be sign-extended and spoil the
// bits above them.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The same order for two bytes: 14 00 gives 20.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Removes whitespace altogether, so "a b\nc" becomes "abc". Texts can then be compared however
// lines were wrapped and pages split. The cast is needed because std::isspace is undefined for
// negative values, which UTF-8 bytes can be as plain char.
std::string collapse_space(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

// Each test gets its own folder, so the names_in checks list nothing but what that test wrote.
struct WritersTest : ::testing::Test {
  zc_test::TempDir dir{"zc-writers"};
};

TEST_F(WritersTest, PlainTextAndMarkdownByteForByte) {
  struct Case {
    TextFormat format;
    std::string text;
    std::string file;
  };
  // An empty text still gives the heading, the blank line and a final newline. In Markdown the
  // carriage return goes, the empty line in the middle becomes two spaces, and the newline at the
  // end of the input does not start another line.
  const std::vector<Case> cases = {
      {TextFormat::Txt, "[00:01] a\n[00:02] b", "Call - Transcript\n\n[00:01] a\n[00:02] b\n"},
      {TextFormat::Txt, "", "Call - Transcript\n\n\n"},
      {TextFormat::Markdown, "[00:01] a\r\n\n[00:02] b\n",
       "# Call - Transcript\n\n[00:01] a  \n  \n[00:02] b\n"},
      {TextFormat::Markdown, "one", "# Call - Transcript\n\none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same path in each round, so every write after the first replaces an existing file.
    const fs::path p = dir / "out";
    recording_files::write_text(p, c.format, "Call - Transcript", c.text);
    EXPECT_EQ(read_file(p), c.file);
  }
  // Temporary files would show up in this listing.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

TEST_F(WritersTest, WordDocumentZipLayout) {
  const std::string zip = recording_files::docx("T", "a\tb");
  // The tab stays a literal character inside w:t; xml:space="preserve" tells readers to keep such
  // whitespace.
  const std::string document =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">T</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t xml:space="preserve">a	b</w:t></w:r></w:p>)"
      R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="0" w:footer="0" w:gutter="0"/></w:sectPr>)"
      R"(</w:body></w:document>)";
  // The first two parts have fixed sizes because they do not depend on the heading or the text.
  const std::vector<std::pair<std::string, std::size_t>> entries = {
      {"[Content_Types].xml", 429}, {"_rels/.rels", 297}, {"word/document.xml", document.size()}};

  // Walks through the archive: a local header takes 30 bytes, then come the name and the data. The
  // first entry is 30 + 19 + 429 bytes long, so the second starts at 478.
  std::size_t at = 0;
  std::vector<std::size_t> offsets;
  std::vector<std::string> local_common;
  for (const auto& [name, size] : entries) {
    SCOPED_TRACE(name);
    offsets.push_back(at);
    EXPECT_EQ(u32(zip, at), 0x04034b50u);
    EXPECT_EQ(u16(zip, at + 4), 20);
    // Bit 11 marks the names as UTF-8.
    EXPECT_EQ(u16(zip, at + 6), 0x0800);
    // Method 0 means stored without compression. That is why both sizes below are equal and the
    // data can be compared directly.
    EXPECT_EQ(u16(zip, at + 8), 0);
    EXPECT_EQ(u16(zip, at + 10), 0);
    // A DOS date packs year since 1980, month and day: 0x0021 is year 0, month 1 (1 << 5) and day
    // 1, so 1 January 1980.
    EXPECT_EQ(u16(zip, at + 12), 0x0021);
    const std::string data = zip.substr(at + 30 + name.size(), size);
    EXPECT_EQ(u32(zip, at + 14),
              ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(size)));
    EXPECT_EQ(u32(zip, at + 18), size);
    EXPECT_EQ(u32(zip, at + 22), size);
    EXPECT_EQ(u16(zip, at + 26), name.size());
    // No extra field, which the data offset of 30 plus the name length relies on.
    EXPECT_EQ(u16(zip, at + 28), 0);
    EXPECT_EQ(zip.substr(at + 30, name.size()), name);
    if (name == "word/document.xml") {
      EXPECT_EQ(data, document);
    }
    // The 26 bytes from the version needed up to the extra field's length. The central directory
    // has to repeat them unchanged, and the second loop compares them.
    local_common.push_back(zip.substr(at + 4, 26));
    at += 30 + name.size() + size;
  }
  const std::size_t directory = at;
  // Directory records must come in the same order as the entries. Each takes 46 bytes plus the
  // name, and its last field points back to the local header.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    EXPECT_EQ(u16(zip, at + 4), 20);
    EXPECT_EQ(zip.substr(at + 6, 26), local_common[i]);
    EXPECT_EQ(zip.substr(at + 32, 10), std::string(10, '\0'));  // comment, disk, attributes
    EXPECT_EQ(u32(zip, at + 42), offsets[i]);
    EXPECT_EQ(zip.substr(at + 46, entries[i].first.size()), entries[i].first);
    at += 46 + entries[i].first.size();
  }
  // The end record: disk numbers 0, the entry count twice, then the directory's size and offset.
  EXPECT_EQ(u32(zip, at), 0x06054b50u);
  EXPECT_EQ(zip.substr(at + 4, 4), std::string(4, '\0'));
  EXPECT_EQ(u16(zip, at + 8), 3);
  EXPECT_EQ(u16(zip, at + 10), 3);
  EXPECT_EQ(u32(zip, at + 12), at - directory);
  EXPECT_EQ(u32(zip, at + 16), directory);
  EXPECT_EQ(u16(zip, at + 20), 0);
  // The end record is 22 bytes long without a comment, and nothing may follow it.
  EXPECT_EQ(zip.size(), at + 22);
}

// The paragraphs of word/document.xml as libzip and pugixml read them.
std::vector<std::string> paragraphs_of(const fs::path& file) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the headers with the directory and refuse an archive where
  // they disagree.
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << error;
  // EXPECT_NE does not stop the function, so it has to leave here before using the null handle.
  if (!z) return {};
  EXPECT_EQ(zip_get_num_entries(z, 0), 3);
  zip_stat_t st;
  zip_stat(z, "word/document.xml", 0, &st);
  std::string xml(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "word/document.xml", 0);
  EXPECT_EQ(zip_fread(f, xml.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  zip_close(z);
  pugi::xml_document doc;
  // By default pugixml drops text that consists of whitespace alone; parse_ws_pcdata keeps it.
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata));
  std::vector<std::string> out;
  // Takes the first run of each paragraph. One without text yields an empty string, so blank lines
  // stay visible in the result.
  for (auto p : doc.select_nodes("/w:document/w:body/w:p"))
    out.push_back(p.node().child("w:r").child("w:t").text().get());
  return out;
}

TEST_F(WritersTest, WordDocumentEscapesAndReadsBack) {
  const fs::path file = dir / "notes.docx";
  // The form feed and the lone carriage return are dropped, while the tab stays. The literal is
  // split before "end" because the "e" would otherwise be read as part of the hex escape. The
  // final newline adds no paragraph.
  recording_files::write_text(file, TextFormat::Docx, "A & \"B\" <c>",
                              "<b> & 'x'\n\nform\ffeed\rcr\tab \x7f" "\xc2\x85" "end\n中文 日本語\n");
  EXPECT_EQ(paragraphs_of(file),
            (std::vector<std::string>{"A & \"B\" <c>", "<b> & 'x'", "", "formfeedcr\tab end",
                                      "中文 日本語"}));
  // The raw bytes can be searched because the parts are stored uncompressed. Quotation marks are
  // escaped, apostrophes are not.
  const std::string zip = read_file(file);
  EXPECT_NE(zip.find("&lt;b&gt; &amp; 'x'"), std::string::npos);
  EXPECT_NE(zip.find("A &amp; &quot;B&quot; &lt;c&gt;"), std::string::npos);
  int status = -1;
  run("unzip -tq " + quoted(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0);
}

// Converts with LibreOffice headless (about 10 s): a word processor reads the paragraphs, the tab
// and Chinese text.
TEST_F(WritersTest, WordDocumentOpensInLibreOffice) {
  if (run("command -v soffice").empty()) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path file = dir / "lo.docx";
  recording_files::write_text(file, TextFormat::Docx, "Heading", "first\tcolumn\n\n中文 line");
  int status = -1;
  // The home folder and the profile both lie in the test's folder, so the user's own LibreOffice
  // settings play no part.
  run("HOME=" + quoted(dir / "home") + " soffice -env:UserInstallation=file://" +
          (dir / "profile").string() + " --headless --convert-to txt:Text --outdir " +
          quoted(dir.path()) + " " + quoted(file) + " >/dev/null 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  std::string text = read_file(dir / "lo.txt");
  // Drops a UTF-8 byte order mark, if the converter wrote one, before the comparison.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  EXPECT_EQ(text, "Heading\nfirst\tcolumn\n\n中文 line\n");
}

// A transcript with Latin, Chinese and Japanese lines, long lines that wrap, and empty lines.
std::string mixed_transcript(int events) {
  std::string text;
  for (int i = 0; i < events; ++i) {
    if (i) text += "\n";
    switch (i % 3) {
      case 0:
        // 10 + i % 50 stays between 10 and 59, so the seconds have two digits without padding.
        text += "[00:" + std::to_string(10 + i % 50) +
                "] Speaker 1: We reviewed the budget and the schedule for the next quarter, "
                "including hiring, travel and the supplier contracts that end in March.";
        break;
      case 1:
        text += "[01:00] 说话人 2: 我们讨论了下个季度的预算和时间表，包括招聘、差旅和三月到期的供应商合同。";
        break;
      default:
        text += "[02:00] 話者 3: 次の四半期の予算と日程について話し合いました。";
    }
  }
  return text;
}

TEST_F(WritersTest, PdfHoldsTheWholeTextInsideTheTextArea) {
  const fs::path file = dir / "mixed.pdf";
  const std::string heading = "Weekly call - Transcript";
  // 150 events give 50 lines in each language; the two newlines put an empty line before the last
  // one.
  const std::string text = mixed_transcript(150) + "\n\nlast line";
  recording_files::write_text(file, TextFormat::Pdf, heading, text);

  int status = -1;
  run("qpdf --check " + quoted(file) + " >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  const std::string extracted = run("pdftotext -enc UTF-8 " + quoted(file) + " -");
  // Compared without whitespace because wrapping moves the line breaks. Lost, repeated or
  // reordered text would still show, as would page numbers.
  EXPECT_EQ(collapse_space(extracted), collapse_space(heading + text));
  const std::string fonts = run("pdffonts " + quoted(file));
  EXPECT_NE(fonts.find("NimbusSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("CJK"), std::string::npos) << fonts;
  // pdffonts prints yes or no for embedding, subsetting and the Unicode map, so a "no" in one of
  // these columns fails the check.
  EXPECT_EQ(fonts.find(" no "), std::string::npos) << "every font embedded:\n" << fonts;

  // Every word inside the 495 x 742 area at (50, 50), and every page holds words.
  const std::string bbox = run("pdftotext -bbox " + quoted(file) + " -");
  // The raw strings use the delimiter "re" because the patterns contain )" themselves, which would
  // end a plain one.
  const std::regex page_re(R"re(<page width="([\d.]+)" height="([\d.]+)">)re");
  const std::regex word_re(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">)re");
  int pages = 0;
  int empty_pages = 0;
  std::istringstream in(bbox);
  std::string line;
  int words_on_page = 0;
  int words = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, page_re)) {
      // A page is judged when the next one begins; the last is judged after the loop.
      if (pages && !words_on_page) ++empty_pages;
      ++pages;
      words_on_page = 0;
      EXPECT_EQ(m[1].str(), "595.000000");
      EXPECT_EQ(m[2].str(), "842.000000");
    } else if (std::regex_search(line, m, word_re)) {
      ++words_on_page;
      ++words;
      const double x0 = std::stod(m[1]), y0 = std::stod(m[2]), x1 = std::stod(m[3]),
                   y1 = std::stod(m[4]);
      // The limits are 50 and 50 + 495 = 545 across, 50 and 50 + 742 = 792 down, with half a point
      // of tolerance.
      EXPECT_GE(x0, 50 - 0.5);
      EXPECT_LE(x1, 545 + 0.5) << line;
      EXPECT_GE(y0, 50 - 0.5);
      EXPECT_LE(y1, 792 + 0.5) << line;
    }
  }
  if (pages && !words_on_page) ++empty_pages;
  EXPECT_GT(pages, 3);
  EXPECT_EQ(empty_pages, 0);
  // Guards the position checks: had the word pattern matched nothing, they would have passed
  // without testing a word.
  EXPECT_GT(words, 1000);
  EXPECT_EQ(run("pdfinfo " + quoted(file) + " | grep Pages").find(std::to_string(pages)) ==
                std::string::npos,
            false);
}

TEST_F(WritersTest, PdfMessages) {
  // A folder already stands at the target path, so it cannot be replaced by a file.
  const fs::path folder = dir / "folder.pdf";
  fs::create_directories(folder);
  EXPECT_EQ(message_of([&] {
              recording_files::write_text(folder, TextFormat::Pdf, "h", "t");
            }),
            "Invalid export path");
  EXPECT_EQ(message_of([&] {
              // The byte 0xff cannot occur in UTF-8, so this name is refused.
              recording_files::write_text(dir / "bad\xff.pdf", TextFormat::Pdf, "h", "t");
            }),
            "Invalid export path");
  // A text area lower than one line holds nothing.
  recording_files::PdfPage tiny;
  tiny.text_height = 5;
  const fs::path file = dir / "tiny.pdf";
  write_file(file, "old");
  EXPECT_EQ(message_of([&] { recording_files::write_pdf(file, "h", "t", tiny); }),
            "Could not fit the export on a PDF page");
  EXPECT_EQ(read_file(file), "old");
  // Neither the refused name nor a temporary file has appeared.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.pdf", "tiny.pdf"}));
}

// A file-size limit makes every writer fail midway: the old file stays whole, no temporary file
// stays beside it, and the message is the operating system's.
TEST_F(WritersTest, FailedWritesKeepTheOldFile) {
  // The 100 English lines alone exceed 10,000 bytes, well over the limit of 4096 set below.
  const std::string big = mixed_transcript(300);
  // The signal's default action ends the process. Ignored, it lets the write fail with EFBIG,
  // error 27 on Linux, which the writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  for (const auto format : {TextFormat::Txt, TextFormat::Markdown, TextFormat::Docx,
                            TextFormat::Pdf}) {
    SCOPED_TRACE(static_cast<int>(format));
    const fs::path file = dir / "kept";
    write_file(file, "the old export");
    // Copied so that the hard limit stays as it was; lowering it could make it impossible to raise
    // the soft limit again.
    rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The message is kept and the limit lifted before the checks, so that it affects the export
    // alone and not the test's own output.
    const std::string message =
        message_of([&] { recording_files::write_text(file, format, "Heading", big); });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(message, "File too large (os error 27)");
    EXPECT_EQ(read_file(file), "the old export");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
