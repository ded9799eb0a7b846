#pragma once
// Pieces shared by the model requests of the final report, the live round and the summary of
// what the user missed: whether a preset steers the request, the segment objects the model cites,
// and the failure that keeps the usage already spent. Pure functions, safe from any thread.
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/context.hpp"
#include "zc_core/transcript.hpp"
#include "zc_insight/llm/llm.hpp"

namespace zc_insight::detail {

// True when the preset has a section, instructions, a glossary term or a focus point.
bool preset_is_set(const zc_core::config::LiveSummary& preset);

// The segment object of an event: {"id", "t" (fmt_ts of its start), "text"}.
nlohmann::json segment_of(const zc_core::TranscriptEvent& event);

// The context revision that results of `phase` are published against: the phase's revision, or 0
// when the recording has no stored phases (`context_revision` 0) and `phase` was made up for it.
inline std::int64_t publish_revision(const zc_core::context::ContextPhase& phase,
                                     std::int64_t context_revision) {
  return context_revision == 0 ? 0 : phase.revision;
}

// The next revision of `base` in `state`: a new id, revision + 1, the current time, key, kind,
// text and evidence kept.
zc_core::Insight next_revision(const zc_core::Insight& base, std::string state);

// Throws `failure` with the usage spent so far added to what the failure itself carries (a
// FailureWithUsage), or unchanged when nothing else was spent. `failure` must not be null.
[[noreturn]] void fail_with_usage(const std::exception_ptr& failure,
                                  std::optional<llm::Usage> spent);

}  // namespace zc_insight::detail
