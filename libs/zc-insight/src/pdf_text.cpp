// PdfText over poppler's C++ interface.
#include "zc_insight/context_documents/pdf_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <mutex>

#include "zc_runtime/log.hpp"

namespace zc_insight::context_documents {

namespace {

// The library reports damaged files and unsupported features through this hook; they are the
// library's business, worth a look only when debugging.
void log_library_message(const std::string& message, void*) {
  zc_runtime::logger("zc_insight")->debug("pdf library: {}", message);
}

void route_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(log_library_message, nullptr); });
}

class PopplerText final : public PdfText {
 public:
  explicit PopplerText(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}

  bool locked() const override { return doc_->is_locked(); }
  int page_count() const override { return doc_->pages(); }

  std::optional<std::string> page_text(int index) const override {
    const std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) return std::nullopt;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.data(), utf8.size());
    // The library ends every page with a form feed, its page separator; it is not page text.
    if (text.ends_with('\f')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::unique_ptr<PdfText> PdfText::open(std::string_view bytes) {
  route_library_messages();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return nullptr;
  return std::make_unique<PopplerText>(std::move(doc));
}

}  // namespace zc_insight::context_documents
