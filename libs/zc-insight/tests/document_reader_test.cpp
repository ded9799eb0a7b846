/*
 * Writes files into a temporary directory, reads them through read_document and compares the
 * pages, the hash or the failure message. A page is a locator with its text: the heading for a
 * Markdown section, the page number for a PDF, "1" for a plain text file or a DOCX. Failures are
 * turned into strings so that a check can name the exact rule that refused the file. Digest,
 * extension test and Markdown splitting are also called directly, without files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "llm_peer.hpp"
#include "zc_core/error.hpp"
#include "zc_insight/context_documents/extraction.hpp"
#include "zc_test/documents.hpp"

namespace zc_insight::context_documents {
namespace {

namespace fs = std::filesystem;
using Pages = std::vector<Page>;

// The message `read_document` fails with, or "(read)".
std::string failure(const fs::path& path, const std::optional<std::string>& hash = std::nullopt) {
  try {
    read_document(path, hash);
  } catch (const zc_core::Error& e) {
    return e.what();
  }
  return "(read)";
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command of our own making; fails the test when it does not succeed.
void shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(DocumentText, DigestAndSupportedExtensions) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The extension is what follows the last dot of the file name, in either case of letters. A name
  // that only starts with a dot, as in /a/.md, has none, and an extension that is not UTF-8 must
  // give false, not throw.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/a/notes.md", true},    {"/a/A.PDF", true},        {"/a/x.Docx", true},
      {"/a/.hidden.txt", true}, {"/a/dir.md/f.txt", true}, {"/a/.md", false},
      {"/a/a.", false},         {"/a/noext", false},       {"/a/a.md.bak", false},
      {"/a/a.\xff", false},     {"/a/a.doc", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(supported(path), ok) << path;
}

TEST(DocumentText, MarkdownIsCutAtHeadingsOutsideFences) {
  const std::string long_heading(130, 'h');
  // Text before the first heading becomes page "1", but blank lines alone join the first section.
  // A # line does not cut inside a fence, with seven marks, without a title or when no space
  // follows the marks, so a tab is not enough. A locator holds at most 120 characters: the heading
  // of 130 is shortened, while the text is kept whole.
  const std::vector<std::pair<std::string, Pages>> cases{
      {"# A\nx\n## B\ny\n", {{"A", "# A\nx\n"}, {"B", "## B\ny\n"}}},
      {"\n \n# A\ntext", {{"A", "\n \n# A\ntext"}}},
      {"intro\n```\n# not\n```\n# H\nz", {{"1", "intro\n```\n# not\n```\n"}, {"H", "# H\nz"}}},
      {"#nospace\n####### seven\n#\ttab\n#\n", {{"1", "#nospace\n####### seven\n#\ttab\n#\n"}}},
      {"# " + long_heading + "  \nx", {{std::string(120, 'h'), "# " + long_heading + "  \nx"}}},
      {"  ## Indented ##\ny", {{"Indented ##", "  ## Indented ##\ny"}}},
      {"", {}},
  };
  for (const auto& [text, pages] : cases) EXPECT_EQ(markdown(text), pages) << text;
}

class DocumentFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    return dir_.write(name, bytes);
  }
  zc_test::TempDir dir_;
};

TEST_F(DocumentFiles, TextFilesAreCheckedAndReadWhole) {
  const auto txt = write("a.txt", "\xEF\xBB\xBF\xEF\xBB\xBFHello\nworld");
  const auto doc = read_document(txt, std::nullopt);
  // The hash covers the raw bytes, including the two byte order marks that are dropped from the
  // text.
  EXPECT_EQ(doc.hash, digest(file_bytes(txt)));
  EXPECT_EQ(doc.pages, (Pages{{"1", "Hello\nworld"}}));
  EXPECT_EQ(read_document(write("b.md", "# T\nbody"), std::nullopt).pages,
            (Pages{{"T", "# T\nbody"}}));

  EXPECT_EQ(failure(write("blank.txt", " \n\t\u3000")), "No selectable text found");
  EXPECT_EQ(failure(write("bad.md", "ab\xFFz")), "Invalid UTF-8 at byte 2");
  EXPECT_EQ(failure(write("x.rtf", "text")), "Unsupported document format");
  EXPECT_EQ(failure(write("noext", "text")), "Unsupported document format");
  EXPECT_EQ(failure(write("long.txt", std::string(1'000'001, 'a'))), "Extracted text is too long");
  EXPECT_EQ(read_document(write("max.txt", std::string(1'000'000, 'a')), std::nullopt).pages.size(),
            1u);
}

TEST_F(DocumentFiles, SizeLimitIsCheckedBeforeReading) {
  // 20 MiB is 20 x 1,048,576 = 20,971,520 bytes. A file of exactly that size passes the size check
  // and fails later on its text; one byte more stops at the size.
  EXPECT_EQ(failure(write("limit.txt", std::string(20'971'520, 'a'))),
            "Extracted text is too long");
  EXPECT_EQ(failure(write("over.txt", std::string(20'971'521, 'a'))),
            "Documents are limited to 20 MiB");

  const auto huge = dir_.path() / "huge.pdf";
  { std::ofstream create(huge); }
  // Extends the file without writing data, so it is 500 MiB in size but takes almost no disk space
  // on common file systems. The time limit below leaves little room for reading it.
  ASSERT_EQ(::truncate(huge.c_str(), 500ll << 20), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(huge), "Documents are limited to 20 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(DocumentFiles, OnlyTheCanonicalPathOfAnUnchangedRegularFileIsRead) {
  const auto file = write("a.txt", "one");
  fs::create_directory(dir_.path() / "sub");
  fs::create_symlink(file, dir_.path() / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that does not
  // avoid this would hang here.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.txt").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder.txt");

  EXPECT_EQ(failure(dir_.path() / "link.txt"), "Source location changed");
  // `sub` exists, so the path resolves to the same file; it is refused because it is not in
  // canonical form.
  EXPECT_EQ(failure(dir_.path() / "sub" / ".." / "a.txt"), "Source location changed");
  EXPECT_EQ(failure(dir_.path() / "missing.txt"), "No such file or directory");
  EXPECT_EQ(failure(dir_.path() / "fifo.txt"), "Source is not a regular file");
  EXPECT_EQ(failure(dir_.path() / "folder.txt"), "Source is not a regular file");

  const std::string old_hash = read_document(file, std::nullopt).hash;
  EXPECT_EQ(read_document(file, old_hash).hash, old_hash);
  // The new contents have the same length, so the size does not give the change away.
  write("a.txt", "two");
  EXPECT_EQ(failure(file, old_hash), "Source contents changed");
  EXPECT_EQ(read_document(file, std::nullopt).hash, digest("two"));
}

TEST_F(DocumentFiles, PdfPagesKeepTheirNumbersAndEmptyPagesAreSkipped) {
  const auto pdf =
      write("a.pdf", zc_test::make_pdf({"Alpha line one\nAlpha line two", "", "", "Delta page"}));
  // Pages 2 and 3 are empty and left out, but the last page keeps number 4. The text is compared
  // by prefix, so white space after it does not matter.
  const auto doc = read_document(pdf, std::nullopt);
  ASSERT_EQ(doc.pages.size(), 2u);
  EXPECT_EQ(doc.pages[0].locator, "1");
  EXPECT_EQ(doc.pages[0].text.substr(0, 29), "Alpha line one\nAlpha line two");
  EXPECT_EQ(doc.pages[1].locator, "4");
  EXPECT_EQ(doc.pages[1].text.substr(0, 10), "Delta page");

  EXPECT_EQ(failure(write("blank.pdf", zc_test::make_pdf({"", ""}))), "No selectable text found");
  // The library's complaints about a damaged file go to the log at debug level.
  {
    zc_test::LogCapture log;
    EXPECT_EQ(failure(write("junk.pdf", "%PDF-1.4 not really")), "Invalid PDF");
    EXPECT_GE(log.count("[debug] pdf library: "), 1u);
  }
  zc_runtime::set_log_levels("info");
  EXPECT_EQ(failure(write("pages.pdf", zc_test::make_pdf(std::vector<std::string>(201, "p")))),
            "PDF documents are limited to 200 pages");
  EXPECT_EQ(read_document(write("max.pdf", zc_test::make_pdf(std::vector<std::string>(200, "p"))),
                          std::nullopt)
                .pages.size(),
            200u);
}

TEST_F(DocumentFiles, APdfNeedingAUserPasswordIsRefused) {
  const auto plain = write("plain.pdf", zc_test::make_pdf({"Secret text"}));
  const auto locked = dir_.path() / "locked.pdf", owner = dir_.path() / "owner.pdf";
  // Needs the qpdf program. The first file has a user password and cannot be opened without it;
  // the second has an empty one, so it is encrypted too but opens and is read.
  shell("qpdf --encrypt user owner 256 -- '" + plain.string() + "' '" + locked.string() + "'");
  shell("qpdf --encrypt '' owner 256 -- '" + plain.string() + "' '" + owner.string() + "'");
  EXPECT_EQ(failure(locked), "Encrypted PDF requires an unlocked source");
  EXPECT_EQ(read_document(owner, std::nullopt).pages.at(0).text.substr(0, 11), "Secret text");
}

TEST_F(DocumentFiles, DocxRunsTablesAndReferencesBecomeText) {
  const auto run = [](const std::string& inner) { return "<w:r><w:t>" + inner + "</w:t></w:r>"; };
  const auto cell = [&](const std::string& text) {
    return "<w:tc><w:p>" + run(text) + "</w:p></w:tc>";
  };
  // A paragraph ends in a newline, a cell adds a tab and a row a newline, so cells x and y give x,
  // newline, tab, y, newline, tab, newline. Breaks and tabs inside a run become spaces. Character
  // references are decoded, while unknown entities, CDATA, comments and field instructions are
  // dropped.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<w:p>" + run("A &amp; B") + "</w:p>", "A & B\n"},
      {"<w:p><w:r><w:t>x</w:t><w:br/><w:t>y</w:t><w:tab/><w:t>z</w:t></w:r></w:p>", "x y z\n"},
      {"<w:tbl><w:tr>" + cell("x") + cell("y") + "</w:tr></w:tbl>", "x\n\ty\n\t\n"},
      {R"(<w:p><w:r><w:t>a</w:t><w:t xml:space="preserve"> </w:t><w:t>b</w:t></w:r></w:p>)",
       "a b\n"},
      {"<w:p>" + run("&lt;&gt;&apos;&quot;&#65;&#x42;&unknown;&#x1F600;") + "</w:p>",
       "<>'\"AB\U0001F600\n"},
      {"<w:p><w:instrText>skipped</w:instrText>" + run("kept") + "</w:p>", "kept\n"},
      {"<w:p>" + run("a<![CDATA[b]]><!-- c -->d") + "</w:p>", "ad\n"},
      {"<w:p>" + run("line\r\nend") + "</w:p>", "line\r\nend\n"},
  };
  for (const auto& [body, text] : cases) {
    const auto doc = read_document(write("c.docx", zc_test::make_docx(body)), std::nullopt);
    EXPECT_EQ(doc.pages, (Pages{{"1", text}})) << body;
  }

  // A document type with an external entity is not processed: the reference is dropped.
  std::string xml = zc_test::docx_document_xml("<w:p>" + run("a&xxe;b") + "</w:p>");
  xml.insert(xml.find("<w:document"),
             "<!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/hostname\">]>");
  const auto dtd = write("dtd.docx", zc_test::make_zip({{"word/document.xml", xml}}));
  EXPECT_EQ(read_document(dtd, std::nullopt).pages, (Pages{{"1", "ab\n"}}));
}

TEST_F(DocumentFiles, DocxFailuresCarryTheReadersMessages) {
  const auto docx = [&](const std::string& name, const std::string& body) {
    return write(name, zc_test::make_docx(body));
  };
  // Compares the first 23 characters, the length of the expected text, and leaves the rest of the
  // message open.
  EXPECT_EQ(failure(docx("mismatch.docx", "<w:p><w:r></w:p>")).substr(0, 23),
            "Start-end tags mismatch");
  EXPECT_EQ(failure(docx("charref.docx", "<w:p><w:r><w:t>a&#0;</w:t></w:r></w:p>")),
            "Invalid character reference");
  EXPECT_EQ(failure(write("entry.docx", zc_test::make_zip({{"word/other.xml", "<x/>"}}))),
            "No such file");
  EXPECT_EQ(failure(write("notzip.docx", "plain text")), "Not a zip archive");
  // The limit counts the unpacked entry. The archive itself stays below the file limit, or the 20
  // MiB message would come first.
  EXPECT_EQ(failure(write("big.docx", zc_test::make_zip(
                                          {{"word/document.xml", std::string(20'971'521, ' ')}}))),
            "DOCX text exceeds the extraction limit");
  EXPECT_EQ(failure(docx("long.docx",
                         "<w:p><w:r><w:t>" + std::string(1'000'001, 'a') + "</w:t></w:r></w:p>")),
            "Extracted text is too long");
  EXPECT_EQ(failure(docx("empty.docx", "<w:p><w:r><w:t> </w:t></w:r></w:p>")),
            "No selectable text found");
}

}  // namespace
}  // namespace zc_insight::context_documents
