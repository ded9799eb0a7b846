// Reading one reference document: the path and size checks, the content digest and the
// extraction by format.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "document_errors.hpp"
#include "docx_text.hpp"
#include "unicode_text.hpp"
#include "zc_core/error.hpp"
#include "zc_insight/context_documents/extraction.hpp"
#include "zc_insight/context_documents/pdf_text.hpp"

namespace zc_insight::context_documents {

namespace {

using detail::fail;
using detail::fail_os;

[[noreturn]] void too_large() {
  fail("Documents are limited to 20 MiB");
}

// Owns one open descriptor, so it is closed on each way out of read_capped, including the throws.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, read with a cap of the size limit plus one byte.
std::string read_capped(const std::filesystem::path& path) {
  // The type is tested before opening, so that a FIFO or device is normally refused without being
  // opened. The fstat below repeats the test on what was really opened, since the path may name
  // something else by then.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_os(errno);
  if (!S_ISREG(st.st_mode)) fail("Source is not a regular file");
  // Not following a link swapped in meanwhile, and not waiting on a FIFO swapped in.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) fail_os(errno);
  if (::fstat(fd.get(), &st) != 0) fail_os(errno);
  if (!S_ISREG(st.st_mode)) fail("Source is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) too_large();

  // The extra byte leaves room for the read that finds the end of the file. A 10-byte file gets an
  // 11-byte buffer: the first read returns 10, the second returns 0 and the loop ends without
  // growing.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  while (used <= kMaxDocumentBytes) {
    // Reached when the file has grown since fstat. Without more room the next read would ask for 0
    // bytes, return 0 and pass for the end of the file. A full 11-byte buffer grows to 4118 bytes,
    // and growth stops at the limit plus one.
    if (used == bytes.size())
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxDocumentBytes + 1));
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > kMaxDocumentBytes) too_large();
  // Drops the zero filler behind the bytes that were read.
  bytes.resize(used);
  return bytes;
}

// The extension of a file name, ASCII lower-cased; none for a name without one.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".txt" has none, while "a.tar.gz" gives
  // "gz" and "a." gives an empty string.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (zc_insight::detail::invalid_utf8_at(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The size limit is applied after leading byte order marks are removed, so they do not count
// towards it.
std::string checked_text(std::string_view bytes) {
  if (const auto at = zc_insight::detail::invalid_utf8_at(bytes))
    fail("Invalid UTF-8 at byte " + std::to_string(*at));
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (bytes.size() > kMaxExtractedBytes) fail("Extracted text is too long");
  return std::string(bytes);
}

// Pages for which page_text returns nothing are left out, but the others keep their own numbers:
// if page 2 of 3 has none, the locators are "1" and "3".
std::vector<Page> pdf_pages(std::string_view bytes) {
  const auto pdf = PdfText::open(bytes);
  if (!pdf) fail("Invalid PDF");
  if (pdf->locked()) fail("Encrypted PDF requires an unlocked source");
  const int count = pdf->page_count();
  if (count > static_cast<int>(kMaxPdfPages)) fail("PDF documents are limited to 200 pages");
  std::vector<Page> pages;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto text = pdf->page_text(i);
    if (!text) continue;
    total += text->size();
    if (total > kMaxExtractedBytes) fail("Extracted text is too long");
    pages.push_back(Page{std::to_string(i + 1), std::move(*text)});
  }
  return pages;
}

// Expects a format that supported() accepts, as anything other than the first three names is read
// as a PDF.
std::vector<Page> extract(std::string_view format, std::string_view bytes) {
  if (format == "txt") return {Page{"1", checked_text(bytes)}};
  if (format == "md") return markdown(checked_text(bytes));
  if (format == "docx") return {Page{"1", detail::docx_text(bytes)}};
  return pdf_pages(bytes);
}

}  // namespace

// Gives lower-case hexadecimal, high half of each byte first: 0xAF becomes "af", and the 32 bytes
// of SHA-256 become 64 characters.
std::string digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw zc_core::Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

bool supported(const std::filesystem::path& path) {
  const auto ext = extension_of(path);
  return ext && (*ext == "md" || *ext == "txt" || *ext == "pdf" || *ext == "docx");
}

ExtractedDocument read_document(const std::filesystem::path& path,
                                const std::optional<std::string>& expected_hash) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) fail(ec.message());
  // The caller must pass a path that is already canonical. A symbolic link or ".." anywhere in it
  // makes the two differ and the document is refused.
  if (canonical != path) fail("Source location changed");

  const std::string bytes = read_capped(path);
  ExtractedDocument doc;
  doc.hash = digest(bytes);
  // Compared before extraction, so changed contents are reported as such and not as a parsing
  // error. Without an expected hash any contents are accepted.
  if (expected_hash && *expected_hash != doc.hash) fail("Source contents changed");

  const auto ext = extension_of(path);
  if (!ext || !supported(path)) fail("Unsupported document format");
  doc.pages = extract(*ext, bytes);

  std::size_t total = 0;
  bool any_text = false;
  for (const auto& page : doc.pages) {
    total += page.text.size();
    any_text = any_text || !zc_insight::detail::is_blank(page.text);
  }
  if (!any_text) fail("No selectable text found");
  if (total > kMaxExtractedBytes) fail("Extracted text is too long");
  return doc;
}

}  // namespace zc_insight::context_documents
