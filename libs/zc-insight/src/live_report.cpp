// The live report: current key points per phase and section, focus alerts, publishing.
#include "zc_insight/live/report.hpp"

#include <algorithm>
#include <map>

#include "report_markdown.hpp"
#include "zc_core/error.hpp"
#include "zc_insight/live/sections.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_store/store.hpp"

// GCC 12 reports a false mismatch on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_insight::live {

namespace {

using zc_core::Insight;

nlohmann::json bullet_of(const Insight& insight) {
  nlohmann::json evidence = nlohmann::json::array();
  for (const auto& e : insight.evidence) evidence.push_back(e.to_value());
  return nlohmann::json{{"evidence", std::move(evidence)}, {"text", insight.text}};
}

// Appends one phase: its key points by kind under the preset's headings (all of them, in order)
// or under their kinds in byte order, then its focus alerts.
void append_phase(std::string& markdown, nlohmann::json& sections,
                  const std::vector<Insight>& insights, const EventIndex& transcript,
                  const zc_core::config::LiveSummary& preset, const std::string& output_lang) {
  std::map<std::string, nlohmann::json> by_kind;
  for (const auto& insight : insights) {
    if (insight.kind == "alert") continue;
    // A key point is dropped as soon as one event it cites is gone from the transcript. A point
    // without evidence passes, since `all_of` is true for an empty range.
    const bool current = std::all_of(insight.evidence.begin(), insight.evidence.end(),
                                     [&](const auto& e) { return transcript.count(e.event_id); });
    if (!current) continue;
    auto [it, added] = by_kind.try_emplace(insight.kind, nlohmann::json::array());
    it->second.push_back(bullet_of(insight));
  }
  // Kinds are matched to headings by exact text. With preset headings, a kind that equals none of
  // them is left out of the report, while a heading without points still gets a section with an
  // empty list.
  if (!preset.sections.empty()) {
    for (const auto& heading : preset.sections) {
      const auto it = by_kind.find(heading);
      append_section(markdown, sections, heading,
                     it == by_kind.end() ? nlohmann::json::array() : it->second);
    }
  } else {
    for (const auto& [kind, bullets] : by_kind) append_section(markdown, sections, kind, bullets);
  }
  append_alerts(markdown, sections, insights, transcript, output_lang);
}

}  // namespace

// Rebuilds the whole report from the store and publishes it as Markdown and JSON together. The
// work runs as one blocking job, whose reference captures stay valid because this coroutine waits
// for it with its parameters still in its frame.
boost::asio::awaitable<void> write_report(std::shared_ptr<zc_store::Store> store,
                                          std::string recording_id,
                                          zc_core::config::LiveSummary fallback,
                                          std::string output_lang,
                                          std::optional<llm::Usage> usage) {
  auto write = [&] {
    const auto session = store->session(recording_id);
    if (!session) throw zc_core::Error("recording is no longer available");
    // The revision is read before the phases: an edit in between makes the publish decline.
    const std::int64_t basis = store->context_revision(recording_id);
    // The same snapshot decides which points are current and is handed to the publish call, so the
    // report and its basis agree.
    const auto transcript = store->transcript(recording_id);
    const EventIndex by_id = index_events(transcript);
    const auto phases = store->recording_context(recording_id);

    std::string markdown = "# " + session->name.value_or(session->title) + "\n\n";
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& phase : phases) {
      const auto insights = store->effective_insights(recording_id, phase);
      // A recording with a single phase gets no phase heading, as there is nothing to tell apart.
      if (phases.size() > 1) markdown += detail::phase_heading(phase, output_lang);
      // Revision 0 takes its headings from `fallback`; every other phase uses its own prompt.
      append_phase(markdown, sections, insights, by_id,
                   phase.revision != 0 ? phase.prompt : fallback, output_lang);
    }

    // Names the model as provider and model joined by a colon when this call brings usage. Without
    // usage, the label of the stored report is carried over, so a rewrite that involved no model
    // keeps it. With neither, it stays empty.
    std::optional<std::string> model;
    if (usage)
      model = usage->provider + ":" + usage->model;
    else if (const auto stored = store->report(recording_id))
      model = stored->model;
    store->publish_context_report(recording_id, basis, transcript, markdown,
                                  zc_core::json::Value(sections), false, model, std::nullopt);
  };
  co_await zc_runtime::blocking(std::move(write));
}

}  // namespace zc_insight::live
