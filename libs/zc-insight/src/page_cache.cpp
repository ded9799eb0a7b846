// The page cache of reference documents in the store, and previews.
#include "unicode_text.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_insight/context_documents/sources.hpp"
#include "zc_runtime/log.hpp"
#include "zc_store/store.hpp"

namespace zc_insight::context_documents {

// Looks pages up by content hash. Documents without a hash or a stored record simply have no entry
// in the result.
PageMap saved_pages(zc_store::Store& store,
                    const std::vector<zc_core::context::ContextDocument>& documents) {
  PageMap saved;
  for (const auto& document : documents) {
    if (!document.hash) continue;
    try {
      const auto record = store.context_document_text(*document.hash);
      if (record) saved[*document.hash] = zc_core::json::read<std::vector<Page>>(*record);
    } catch (const std::exception&) {
      // Unreadable: counts as not cached, and the document is extracted again.
    }
  }
  return saved;
}

// Tries the stored pages, then those extracted in this run, and only then reads the file. Throws
// when the document has no hash, and lets a failed read through to the caller.
std::vector<Page> pages_of(const zc_core::context::ContextDocument& document, const PageMap& saved,
                           PageMap& fresh) {
  if (!document.hash) throw zc_core::Error("Document is unavailable");
  if (const auto it = saved.find(*document.hash); it != saved.end()) return it->second;
  if (const auto it = fresh.find(*document.hash); it != fresh.end()) return it->second;
  auto extracted = read_document(document.path, document.hash);
  // Recorded so that a second document with the same hash is not extracted again and `remember`
  // can store the pages.
  fresh[*document.hash] = extracted.pages;
  return std::move(extracted.pages);
}

// A failed save is only logged, since the caller already has the pages; the remaining entries are
// still tried.
void remember(zc_store::Store& store, const PageMap& fresh) {
  for (const auto& [hash, pages] : fresh) {
    try {
      store.save_context_document_text(hash, zc_core::json::to_compact(pages));
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_insight")
          ->warn("Could not save context document text error={}", e.what());
    }
  }
}

std::vector<zc_core::context::ContextDocument> scan_and_remember(
    zc_store::Store& store, const std::vector<std::string>& sources) {
  auto documents = scan_sources(sources);
  const PageMap saved = saved_pages(store, documents);
  PageMap fresh;
  for (const auto& document : documents) {
    if (!document.hash) continue;
    try {
      // Called for what it adds to `fresh`; the returned pages are not needed here.
      pages_of(document, saved, fresh);
    } catch (const std::exception&) {
      // The document stays listed; its pages are extracted when they are needed.
    }
  }
  remember(store, fresh);
  return documents;
}

// Unlike scan_and_remember, this lets a failed extraction reach the caller.
std::string preview(zc_store::Store& store, const zc_core::context::ContextDocument& document) {
  const PageMap saved = saved_pages(store, {document});
  PageMap fresh;
  const auto pages = pages_of(document, saved, fresh);
  remember(store, fresh);
  std::string joined;
  for (const auto& page : pages) {
    // Comparing addresses picks out the first page, so newlines go only between pages; the loop
    // must therefore keep iterating by reference.
    if (&page != &pages.front()) joined += '\n';
    joined += page.text;
  }
  return std::string(zc_insight::detail::first_chars(joined, kPreviewChars));
}

}  // namespace zc_insight::context_documents
