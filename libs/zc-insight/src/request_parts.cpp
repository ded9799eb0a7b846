/*
 * Builds small values for model requests and their results, and rethrows a failure together with
 * the usage spent. The functions share no state.
 */
#include "request_parts.hpp"

#include "zc_core/ids.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_insight::detail {

bool preset_is_set(const zc_core::config::LiveSummary& p) {
  return !p.sections.empty() || !p.instructions.empty() || !p.glossary.empty() || !p.focus.empty();
}

nlohmann::json segment_of(const zc_core::TranscriptEvent& event) {
  return nlohmann::json{{"id", event.id}, {"t", fmt_ts(event.start_ms)}, {"text", event.text}};
}

zc_core::Insight next_revision(const zc_core::Insight& base, std::string state) {
  zc_core::Insight next = base;
  next.id = zc_core::new_id();
  next.revision = base.revision + 1;
  next.state = std::move(state);
  next.created_at = zc_core::now_iso();
  return next;
}

void fail_with_usage(const std::exception_ptr& failure, std::optional<llm::Usage> spent) {
  if (!spent) std::rethrow_exception(failure);
  try {
    // Rethrown here just to learn its type: a FailureWithUsage adds its own usage to `spent`, and
    // any other failure leaves `spent` as it is.
    std::rethrow_exception(failure);
  } catch (const llm::FailureWithUsage& f) {
    combine_usage(spent, f.usage());
  } catch (...) {
  }
  llm::rethrow_with_usage(failure, spent);
}

}  // namespace zc_insight::detail
