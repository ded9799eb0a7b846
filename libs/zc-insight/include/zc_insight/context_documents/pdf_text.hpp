#pragma once
// PdfText: the text of a PDF document page by page, in reading order, over the PDF library. One
// object is used by one thread at a time; separate objects may be used on separate threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zc_insight::context_documents {

class PdfText {
 public:
  // Opens a PDF from `bytes`, which must outlive the object; nullptr when the bytes are not a
  // PDF the library can read. A document that needs a user password opens locked.
  static std::unique_ptr<PdfText> open(std::string_view bytes);

  virtual ~PdfText() = default;

  // True when the document needs a user password to be read.
  virtual bool locked() const = 0;
  // The number of pages; reading it extracts no text.
  virtual int page_count() const = 0;
  // The UTF-8 text of page `index` (from 0) in reading order, or none for a missing page or a
  // page without text (an empty text counts as none).
  virtual std::optional<std::string> page_text(int index) const = 0;
};

}  // namespace zc_insight::context_documents
