#pragma once
// The final report of a recording: per context phase, its transcript cut into parts of at most
// 80 events and 18000 bytes, one model call per part whose bullets are kept only when their
// evidence and numbers check out, the parts merged by a second call (or combined without the
// model when that fails), rendered as Markdown and JSON sections with the phase's focus alerts,
// and published with the proposed title unless the recording changed meanwhile.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_core/context.hpp"
#include "zc_core/transcript.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_insight/reference_context.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight {

// Writes and publishes the final report of `recording_id` (see above) and returns the usage of
// all its model calls, none when no call was made. A report the store declines to publish (the
// transcript or the context changed) is no error. Throws the store's errors, and the failure of a
// part call or of the reference step; a part answer of another shape than asked fails its call
// ("the model's report has the wrong shape: " and what is off), and a report whose calls gave
// neither a summary nor a bullet fails "the model's report is empty"; nothing is stored then.
// When calls had already cost tokens the failure comes as an llm::FailureWithUsage with their
// total (the original failure nested). A failing merge is logged and the parts are combined
// instead. Store work runs on the blocking pool. `published` (optional, must outlive the call) is
// set to whether the store took the report, for callers that must tell a declined report apart.
boost::asio::awaitable<std::optional<llm::Usage>> report(std::shared_ptr<zc_store::Store> store,
                                                         std::shared_ptr<const llm::Llm> llm,
                                                         std::string recording_id,
                                                         std::string output_lang,
                                                         std::string title,
                                                         bool* published = nullptr);

// The report of one part: a model call (max_tokens 4000) over the part's events as segments, the
// phase's insights that rest on them as rolling points, the phase's preset and reference
// excerpts; the answer's title, summary and sections read leniently and checked against the
// part's events. Throws the model's or the reference step's failure, or an llm::FailureWithUsage
// with the call's usage for an answer of another shape. `cache` (optional) keeps the
// phase's reference fragments between the parts. Every reference argument must outlive the call.
boost::asio::awaitable<ReportPart> report_part(const std::shared_ptr<zc_store::Store>& store,
                                               const llm::Llm& llm, std::string_view output_lang,
                                               std::string_view title,
                                               const zc_core::context::ContextPhase& phase,
                                               std::span<const zc_core::TranscriptEvent> events,
                                               const std::vector<zc_core::Insight>& insights,
                                               ReferenceCache* cache = nullptr);

// Appends the rendering of a part to the report: its summary, the line of unavailable reference
// documents, its sections under `heading_prefix` ("##" or "###") with one "- text `[time]`" line
// per bullet, and the line of reference documents used; every section, and the references, also
// go to `sections` (a JSON array) with the phase's "start_ms" and "revision".
void write_part(std::string& markdown, nlohmann::json& sections, std::string_view heading_prefix,
                const ReportPart& part, const zc_core::context::ContextPhase& phase,
                std::string_view output_lang);

}  // namespace zc_insight
