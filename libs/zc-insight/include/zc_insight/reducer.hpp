#pragma once
// The rolling key points of a live recording: one round shows the model the current points and
// the new transcript of each context phase, applies the edit operations it answers (upsert,
// confirm, retract) and its focus alerts, and publishes the new insight revisions unless the
// transcript or the context changed meanwhile; at the end of a recording, points whose cited
// transcript disappeared become tentative again. The operations are free functions; every store
// access takes the store's own lock, and nothing is held across an await.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/context.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/transcript.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight {

// What a round (or one phase of it) produced.
struct ReduceOutcome {
  // The new revisions, in the order produced: per phase the key points in operation order, then
  // the alerts. Published when returned by a round; not yet published from apply_ops_for_profile.
  std::vector<zc_core::Insight> insights;
  // One message per refused operation, in operation order.
  std::vector<std::string> rejected;
};

// A round's outcome and the usage of its model calls (none when no call was made).
struct ReduceResult {
  ReduceOutcome outcome;
  std::optional<llm::Usage> usage;
};

// Highest stored revision of each insight key, retracted revisions included. A key that is no
// current point but listed here continues after that revision.
using StoredRevisions = std::unordered_map<std::string, std::int64_t>;

// One live round over a chunk of new events: the events are grouped by the context phase in force
// at their start and each group is handled by reduce_phase, in phase order. Throws the store's,
// the reference step's or the model's error, or "the model's key points have the wrong shape: "
// and what is off for an answer that is no object with a list of objects "ops" (and, when given, a
// list of objects "alerts"); when model calls had already completed, the error comes as an
// llm::FailureWithUsage with their combined usage. Revisions published for earlier
// phases stay stored. Cancelling the task (a time limit) stores nothing of the phase in progress.
// Store and reference work runs on the blocking pool.
boost::asio::awaitable<ReduceResult> reduce_with_config(
    std::shared_ptr<zc_store::Store> store, std::string recording_id,
    std::vector<zc_core::TranscriptEvent> events, std::string output_lang,
    std::shared_ptr<const llm::Llm> llm, zc_core::config::SummaryTuning tuning);

// The round of one phase: `events` (sorted by start, not empty) lie in the phase in force at the
// first one's start among `phases` (the recording's phases as read by the round). Skipped without
// a call when a new event left the phase's current transcript. The revisions are published with
// `publish_revision` as the expected context revision (0 for a recording without stored phases).
// Throws as reduce_with_config; a failure after the call carries the call's usage.
boost::asio::awaitable<ReduceResult> reduce_phase(
    std::shared_ptr<zc_store::Store> store, std::string recording_id,
    std::vector<zc_core::context::ContextPhase> phases, std::int64_t publish_revision,
    std::vector<zc_core::TranscriptEvent> events, std::string output_lang,
    std::shared_ptr<const llm::Llm> llm, zc_core::config::SummaryTuning tuning);

// Applies the answer's "ops" (the first 8) to `current` (the phase's current key points) and
// returns the new revisions, not yet published, and the rejections. `known` holds the events the
// model may cite; `prefix` is the phase's key prefix ("context:<revision>:" or empty). Keys that
// are no current point continue after their `stored` revision (state "tentative"). Never throws.
ReduceOutcome apply_ops_for_profile(const std::string& recording_id,
                                    const zc_core::json::Value& answer, const EventIndex& known,
                                    const std::vector<zc_core::Insight>& current,
                                    const zc_core::config::LiveSummary& preset,
                                    std::string_view prefix, const StoredRevisions& stored = {});

// The base system prompt of a round: five lines naming the answer's shape, the three operations
// and the rules of writing points in the output language.
std::string reducer_system(std::string_view output_lang,
                           const zc_core::config::LiveSummary& preset);

// The addendum a round appends to its system prompt when the phase's preset is set.
extern const std::string_view kReducerPresetAddendum;

// Marks every current insight that is not tentative and cites an event missing from the current
// transcript as tentative again, as a new stored revision; returns the revisions stored. Throws
// the first store error (revisions stored before it stay). Runs on the blocking pool.
boost::asio::awaitable<std::vector<zc_core::Insight>> demote_stale(
    std::shared_ptr<zc_store::Store> store, std::string recording_id);

}  // namespace zc_insight
