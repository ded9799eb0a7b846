#pragma once
// The reference-context step of a model request: excerpts of the context phase's reference
// documents that match the transcript window, put into the request with the rule that they are
// untrusted background. Shared by the final report, the live round and the what-the-user-missed
// summary.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_core/context.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight {

namespace context_documents {
class FragmentIndex;
}

// What a request was given: {"document_id", "name", "page"} of each excerpt, in order, and the
// names of the documents that could not be used.
struct ReferenceContext {
  std::vector<nlohmann::json> references;
  std::vector<std::string> unavailable;
};

// The fragments of one phase's documents kept across the requests of one piece of work (the
// parts of a report), so they are read and indexed once. Belongs to one task; not thread-safe.
class ReferenceCache {
 public:
  ReferenceCache();
  ~ReferenceCache();
  ReferenceCache(const ReferenceCache&) = delete;
  ReferenceCache& operator=(const ReferenceCache&) = delete;

 private:
  friend struct ReferenceCacheAccess;
  std::shared_ptr<context_documents::FragmentIndex> index_;
  std::vector<zc_core::context::ContextDocument> documents_;  // what index_ was built from
};

// The sentence added to the system text of a request with reference excerpts.
extern const std::string_view kUntrustedReferencesSentence;

// When the phase has reference documents: builds the query (the preset's glossary terms, then
// the events' texts, 80 items at most), chooses excerpts on the blocking pool from the cached or
// newly extracted pages (new pages are cached), appends kUntrustedReferencesSentence to `system`
// and sets "reference_excerpts" in `user`. Without documents nothing is changed and the result is
// empty. With `cache`, the phase's fragments are built once and reused by later calls for the same
// phase. Throws when the blocking work fails. `store`, `phase`, `events`, `system`, `user` and
// `cache` must outlive the call.
boost::asio::awaitable<ReferenceContext> add_context(
    const std::shared_ptr<zc_store::Store>& store, const zc_core::context::ContextPhase& phase,
    std::span<const zc_core::TranscriptEvent> events, std::string& system, nlohmann::json& user,
    ReferenceCache* cache = nullptr);

}  // namespace zc_insight
