#pragma once
// A context project's reference sources (files and folders the user picked) turned into its list
// of documents, the cache of their extracted pages in the store under their content hash, and
// text previews. Blocking file and store work for the blocking pool; no state of its own, safe
// from any thread (the store serialises its own operations).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zc_core/context.hpp"
#include "zc_insight/context_documents/extraction.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight::context_documents {

// The pages of documents by content hash.
using PageMap = std::map<std::string, std::vector<Page>>;

// Limits of one scan.
inline constexpr std::size_t kMaxSources = 40;
inline constexpr std::size_t kMaxScanItems = 10'000;
inline constexpr std::size_t kMaxDocuments = 100;
inline constexpr std::size_t kMaxProjectTextBytes = 4'000'000;
// Characters of a preview.
inline constexpr std::size_t kPreviewChars = 4000;

// The documents of `sources` (absolute paths, "~/" for the home folder; folders are searched for
// supported files, skipping hidden entries and links), sorted by name, then id. A source that
// cannot be used becomes an unavailable document with the reason. Every document file is
// extracted once to check it; its pages are not kept. Throws zc_core::Error: "Select up to 40
// context sources", "Home folder unavailable", "Enter an absolute file or folder path", "Context
// folder has too many entries", "Context project has too much extracted text", "Select up to 100
// context documents", or the operating system's text for a folder entry that cannot be read.
std::vector<zc_core::context::ContextDocument> scan_sources(
    const std::vector<std::string>& sources);

// The unavailable document at `path`: id the digest of the path, status "unavailable", `error`.
zc_core::context::ContextDocument unavailable(const std::filesystem::path& path, std::string name,
                                              std::string error);

// The cached pages of the documents that have a hash. Store errors and records that do not
// parse count as nothing cached. Never throws.
PageMap saved_pages(zc_store::Store& store,
                    const std::vector<zc_core::context::ContextDocument>& documents);

// The pages of `document`: from `saved`, else from `fresh`, else extracted from its file (which
// must still have the document's hash) and added to `fresh`. Throws zc_core::Error "Document is
// unavailable" for a document without hash, or the extraction's error.
std::vector<Page> pages_of(const zc_core::context::ContextDocument& document, const PageMap& saved,
                           PageMap& fresh);

// Stores every entry of `fresh` in the page cache (the first record of a hash stays). A failure
// is logged as a warning "Could not save context document text" and skipped; never throws.
void remember(zc_store::Store& store, const PageMap& fresh);

// scan_sources, then the pages of every ready document that is not cached yet go to the cache.
// Throws what scan_sources throws.
std::vector<zc_core::context::ContextDocument> scan_and_remember(
    zc_store::Store& store, const std::vector<std::string>& sources);

// The first 4000 characters of the document's pages joined by line feeds, from the cache or
// extracted (and then cached). Throws what pages_of throws.
std::string preview(zc_store::Store& store, const zc_core::context::ContextDocument& document);

}  // namespace zc_insight::context_documents
