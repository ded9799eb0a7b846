#pragma once
// The pieces a final report is built from: the report of one run of transcript events
// (ReportPart), the evidence check of model-written bullets, the merge of a phase's parts by a
// second model call and its model-free fallback, and the sum of several calls' usage. Everything
// here is a plain value or a pure function, safe from any thread; merge_parts awaits the model.
//
// JSON shapes (generic values, keys in ascending order):
//   section  {"bullets": [bullet...], "heading": text}
//   bullet   {"evidence": [evidence...], "text": text}
//   evidence {"end_ms": int, "event_id": text, "start_ms": int}
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_core/context.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/transcript.hpp"
#include "zc_insight/llm/llm.hpp"

namespace zc_insight {

// Transcript events by id. The events are owned by the caller and must outlive the map.
using EventIndex = std::unordered_map<std::string, const zc_core::TranscriptEvent*>;

// The index of `events`, which must outlive it.
template <class Events>
EventIndex index_events(const Events& events) {
  EventIndex by_id;
  by_id.reserve(std::size(events));
  for (const zc_core::TranscriptEvent& e : events) by_id.emplace(e.id, &e);
  return by_id;
}

// The report of one part of a phase, or of a whole phase after merging or combining.
struct ReportPart {
  llm::Usage usage;                  // of the call that made it; empty for a combined part
  std::optional<std::string> title;  // proposed for the whole recording by a part call
  std::optional<std::string> summary;
  std::vector<nlohmann::json> sections;    // section objects, in output order
  std::vector<nlohmann::json> references;  // {"document_id", "name", "page"} of offered excerpts
  std::vector<std::string> unavailable;    // names of reference documents that could not be used
};

// The paragraph on brevity that part and merge requests share.
extern const std::string_view kBrevityParagraph;

// The bullets of `bullets` (a JSON array; anything else counts as empty) that pass the evidence
// check, rebuilt as bullet objects: a non-empty trimmed "text", a non-empty "evidence" list whose
// every element is the id of an event in `by_id` (a repeated id gives its evidence twice), and
// every number of the text supported by the cited events' texts (numbers::check). Never throws.
nlohmann::json checked_bullets(const nlohmann::json& bullets, const EventIndex& by_id);
nlohmann::json checked_bullets(const zc_core::json::Value& bullets, const EventIndex& by_id);

// Adds `added` to `total`: nothing when `added` is absent; a copy when `total` is absent;
// otherwise the token counts and cost are summed and `total` keeps its provider and model.
void combine_usage(std::optional<llm::Usage>& total, const std::optional<llm::Usage>& added);

// A merged part and the usage of the merge call (also the part's own usage).
struct MergedPart {
  ReportPart part;
  llm::Usage usage;
};

// Merges a phase's parts (in time order) with one model call (max_tokens 3000): the model gets
// the parts' bullets under ids "b0", "b1", ... and answers sections whose bullets name the ids
// they rest on; evidence comes from those bullets and numbers are checked against the cited
// events of `by_id` (the phase's events). Throws the model client's error, or, when no merged
// section keeps a bullet, llm::FailureWithUsage "the merged report has no supported bullets"
// carrying the call's usage. `llm` and `by_id` must outlive the call.
boost::asio::awaitable<MergedPart> merge_parts(const llm::Llm& llm, std::string output_lang,
                                               std::string title,
                                               const zc_core::context::ContextPhase& phase,
                                               std::vector<ReportPart> parts,
                                               const EventIndex& by_id);

// Combines parts without the model: summaries joined by a blank line, sections of equal heading
// joined without bullets of equal text, references concatenated, unavailable names once each;
// with preset headings, sections in preset order. Titles and usages are dropped. Never throws.
ReportPart combine_parts(const zc_core::context::ContextPhase& phase,
                         std::vector<ReportPart> parts);

}  // namespace zc_insight
