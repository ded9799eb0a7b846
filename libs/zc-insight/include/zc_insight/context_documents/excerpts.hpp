#pragma once
// Excerpts of reference documents for a prompt: the documents' pages cut into fragments of at
// most 1400 bytes, ranked against a query text (bm25 of a private full-text index for terms of 3
// or more characters, substring hits for shorter ones), the best ones returned up to 9000 bytes.
// Blocking work for the blocking pool.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/context.hpp"
#include "zc_insight/context_documents/sources.hpp"

namespace zc_insight::context_documents {

// Limits of excerpts.
inline constexpr std::size_t kMaxTerms = 120;
inline constexpr std::size_t kMaxFragmentBytes = 1400;
inline constexpr std::size_t kMaxExcerptSourceBytes = 4'000'000;
inline constexpr std::size_t kExcerptBudgetBytes = 9000;

// The query terms of a text: its lower-cased words of 2 or more characters (the first 80
// characters of each), a word with Chinese or Japanese characters as its character trigrams and
// bigrams (20 of each at most), each term once, at most 120.
std::vector<std::string> query_terms(std::string_view query);

// The fragments of a set of documents, ready to be ranked against any number of queries. Building
// it reads pages from `saved` or extracts them; documents that cannot be used (no hash, changed
// and not cached, failing extraction, beyond 4000000 bytes of text in all) are listed as
// unavailable. The full-text index is built on the first query that needs it. Not thread-safe:
// one task at a time (calls may move between threads of the blocking pool).
class FragmentIndex {
 public:
  FragmentIndex(const std::vector<zc_core::context::ContextDocument>& documents, PageMap saved);
  ~FragmentIndex();
  FragmentIndex(const FragmentIndex&) = delete;
  FragmentIndex& operator=(const FragmentIndex&) = delete;

  // Excerpt objects {"document_id", "name", "page", "text"}, best first, at most 9000 bytes of
  // text in all. A failing full-text index leaves only the short-term hits to rank by. Never
  // throws for a failure of the index.
  std::vector<nlohmann::json> excerpts(std::string_view query);

  // Names of the documents that could not be used, in document order.
  const std::vector<std::string>& unavailable() const { return unavailable_; }
  // Pages that had to be extracted, by content hash, for the caller to cache.
  const PageMap& fresh_pages() const { return fresh_; }

 private:
  struct Fragment;
  struct Index;

  void build_index();

  std::vector<std::pair<std::string, std::string>> sources_;  // id and name of each document
  std::vector<Fragment> fragments_;
  std::vector<std::string> unavailable_;
  PageMap fresh_;
  std::unique_ptr<Index> index_;
  bool index_failed_ = false;
};

struct Excerpts {
  std::vector<nlohmann::json> excerpts;  // best first
  std::vector<std::string> unavailable;  // document names, in document order
  PageMap fresh;                         // pages extracted on the way, by content hash
};

// The excerpts of `documents` for one query. Never throws.
Excerpts excerpts(const std::vector<zc_core::context::ContextDocument>& documents,
                  std::string_view query, PageMap saved);

}  // namespace zc_insight::context_documents
