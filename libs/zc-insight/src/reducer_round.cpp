// A live round: the phases of a chunk of new events, the request of each phase, and publishing.
#include <algorithm>
#include <unordered_set>

#include "answer_shape.hpp"
#include "report_json.hpp"
#include "request_parts.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/live/alerts.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_insight/reference_context.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_store/context.hpp"
#include "zc_store/store.hpp"

// GCC 12 reports a false mismatch on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_insight {

namespace {

using zc_core::Insight;
using zc_core::TranscriptEvent;
using zc_core::context::ContextPhase;

// Stable, so events with the same start keep the order they arrived in.
void sort_by_start(std::vector<TranscriptEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
}

// An insight without evidence passes, since there is nothing to contradict.
bool cites_only(const Insight& insight, const EventIndex& events) {
  return std::all_of(insight.evidence.begin(), insight.evidence.end(),
                     [&](const auto& e) { return events.count(e.event_id) != 0; });
}

// Revision 2 gives "context:2:"; a revision below 1 gives no prefix, so its keys stay plain.
// full_key and skipped rely on this form.
std::string key_prefix(const ContextPhase& phase) {
  return phase.revision >= 1 ? "context:" + std::to_string(phase.revision) + ":" : std::string();
}

// What a phase's request is built from, read in one visit to the blocking pool.
struct PhaseState {
  std::vector<TranscriptEvent> transcript;  // the phase's part of the current transcript
  std::vector<Insight> current;             // its current key points citing only that part
  // Highest revision per key, including points left out of `current`, so a reused key continues
  // its numbering.
  StoredRevisions stored;
};

// Reads the store synchronously, so it belongs on the blocking pool. An event belongs to the phase
// in which it starts.
PhaseState read_phase(zc_store::Store& store, const std::string& recording_id,
                      const std::vector<ContextPhase>& phases, const ContextPhase& phase) {
  PhaseState state;
  for (auto& e : store.transcript(recording_id))
    if (const auto* p = zc_core::context::phase_at(phases, e.start_ms);
        p && p->revision == phase.revision)
      state.transcript.push_back(std::move(e));
  const EventIndex by_id = index_events(state.transcript);
  for (auto& insight : store.latest_insights(recording_id, true)) {
    // Recorded before the filter below, because retracted points and alerts also use up revision
    // numbers.
    auto& highest = state.stored[insight.key];
    highest = std::max(highest, insight.revision);
    // A point that cites a segment no longer in this phase's transcript is hidden from the model,
    // which could not cite that segment again.
    if (insight.state != "retracted" && insight.kind != "alert" &&
        zc_store::context::within_phase(insight, phase) && cites_only(insight, by_id))
      state.current.push_back(std::move(insight));
  }
  return state;
}

// Up to `limit` events of the phase before the first new one (none that ends after it starts),
// in time order.
std::vector<const TranscriptEvent*> earlier_segments(const std::vector<TranscriptEvent>& transcript,
                                                     const std::vector<TranscriptEvent>& events,
                                                     std::uint64_t limit) {
  // Holds views of the ids in `events`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> fresh;
  for (const auto& e : events) fresh.insert(e.id);
  // Requires `events` to be nonempty and sorted by start; reduce_phase sees to both.
  const std::int64_t first_start = events.front().start_ms;
  std::vector<const TranscriptEvent*> earlier;
  // Walks back from the end so that the limit keeps the segments nearest to the new ones; the
  // reversal afterwards restores time order.
  for (auto it = transcript.rbegin(); it != transcript.rend() && earlier.size() < limit; ++it)
    if (!fresh.count(it->id) && it->end_ms <= first_start) earlier.push_back(&*it);
  std::reverse(earlier.begin(), earlier.end());
  return earlier;
}

// What the model sees of a point. The key includes the phase prefix, and full_key leaves it alone
// when the model sends it back.
nlohmann::json point_of(const Insight& point) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& e : point.evidence) ids.push_back(e.event_id);
  return nlohmann::json{{"evidence", std::move(ids)},
                        {"key", point.key},
                        {"state", point.state},
                        {"text", point.text},
                        {"type", point.kind}};
}

}  // namespace

// Runs one round for one phase: read its state, build the request, ask the model, apply the ops,
// publish. Parameters are taken by value so that they live in the coroutine frame across
// suspensions.
boost::asio::awaitable<ReduceResult> reduce_phase(
    std::shared_ptr<zc_store::Store> store, std::string recording_id,
    std::vector<ContextPhase> phases, std::int64_t publish_revision,
    std::vector<TranscriptEvent> events, std::string output_lang,
    std::shared_ptr<const llm::Llm> llm, zc_core::config::SummaryTuning tuning) {
  ReduceResult result;
  if (events.empty() || phases.empty()) co_return result;
  sort_by_start(events);
  // Dereferenced without a test: the first event must start inside a phase, which the grouping in
  // reduce_with_config ensures.
  const ContextPhase phase = *zc_core::context::phase_at(phases, events.front().start_ms);

  // Capturing by reference works because this coroutine, which owns the variables, stays suspended
  // until the read is done.
  auto read = [&store, &recording_id, &phases, &phase] {
    return read_phase(*store, recording_id, phases, phase);
  };
  const PhaseState state = co_await zc_runtime::blocking(std::move(read));
  const EventIndex by_id = index_events(state.transcript);
  for (const auto& e : events)
    if (!by_id.count(e.id)) co_return result;  // superseded or moved meanwhile: a stale round

  const auto earlier = earlier_segments(state.transcript, events, tuning.context_segments);
  // The segments the model may cite: evidence of the points shown, earlier segments and new ones.
  // An upsert citing another id is rejected. The pointers lead into state.transcript, which has to
  // outlive the map.
  EventIndex known;
  nlohmann::json points = nlohmann::json::array();
  // Starts at the end, so if there are more than context_points the last ones in store order are
  // sent.
  for (auto it = state.current.rbegin();
       it != state.current.rend() && points.size() < tuning.context_points; ++it) {
    points.push_back(point_of(*it));
    for (const auto& e : it->evidence)
      if (const auto found = by_id.find(e.event_id); found != by_id.end()) known.insert(*found);
  }
  nlohmann::json earlier_json = nlohmann::json::array();
  for (const auto* e : earlier) {
    earlier_json.push_back(detail::segment_of(*e));
    known.emplace(e->id, e);
  }
  nlohmann::json fresh_json = nlohmann::json::array();
  for (const auto& e : events) {
    fresh_json.push_back(detail::segment_of(e));
    // Points at the stored copy of the event, not at the one in `events`; the check for a stale
    // round ensures that at() finds it.
    known.emplace(e.id, by_id.at(e.id));
  }
  nlohmann::json user{{"current_points", std::move(points)},
                      {"earlier_segments", std::move(earlier_json)},
                      {"new_segments", std::move(fresh_json)}};

  std::string system = reducer_system(output_lang, phase.prompt);
  const bool preset_set = detail::preset_is_set(phase.prompt);
  if (preset_set) {
    system += kReducerPresetAddendum;
    user["preset"] = zc_core::json::to_value(phase.prompt);
  }
  // May extend both `system` and `user`, so it has to come before the request is serialized.
  co_await add_context(store, phase, events, system, user);

  std::string user_text = zc_core::json::dump_compact(user);
  const llm::Answer answer =
      co_await llm->chat_json(std::move(system), std::move(user_text), tuning.response_tokens);
  result.usage = answer.usage;

  // The model call is already paid for here. A later failure is held and handed on together with
  // the usage instead of losing it.
  std::exception_ptr failure;
  try {
    // Checks the shape of the answer before any op is applied or alert is read.
    if (const auto problem = detail::round_shape_problem(answer.value))
      throw zc_core::Error("the model's key points have the wrong shape: " + *problem);
    result.outcome = apply_ops_for_profile(recording_id, answer.value, known, state.current,
                                           phase.prompt, key_prefix(phase), state.stored);
    // Alerts and key points go to the store in one publish call, on one visit to the blocking
    // pool.
    auto finish = [&] {
      if (preset_set) {
        auto alerts = live::model_alerts(*store, recording_id, phase, events, answer.value,
                                         tuning.alert_cooldown_ms);
        std::move(alerts.begin(), alerts.end(), std::back_inserter(result.outcome.insights));
      }
      // Nothing to store, but the rejection messages and the usage still reach the caller.
      if (result.outcome.insights.empty()) return;
      // The segments this round rests on: new ones, earlier ones and the evidence of each insight.
      // One segment may be listed more than once.
      std::vector<const TranscriptEvent*> guarded;
      for (const auto& e : events) guarded.push_back(&e);
      guarded.insert(guarded.end(), earlier.begin(), earlier.end());
      for (const auto& insight : result.outcome.insights)
        for (const auto& e : insight.evidence)
          if (const auto found = by_id.find(e.event_id); found != by_id.end())
            guarded.push_back(found->second);
      // When the store declines, the insights are cleared so that the result does not report
      // points that were not stored.
      if (!store->publish_context_insights(recording_id, publish_revision, guarded,
                                           result.outcome.insights))
        result.outcome.insights.clear();
    };
    co_await zc_runtime::blocking(std::move(finish));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) detail::fail_with_usage(failure, result.usage);
  co_return result;
}

// Splits the new events by phase and runs the phases one after another, merging their results.
// Each phase publishes by itself, so a failure in a later phase does not undo what an earlier one
// stored.
boost::asio::awaitable<ReduceResult> reduce_with_config(std::shared_ptr<zc_store::Store> store,
                                                        std::string recording_id,
                                                        std::vector<TranscriptEvent> events,
                                                        std::string output_lang,
                                                        std::shared_ptr<const llm::Llm> llm,
                                                        zc_core::config::SummaryTuning tuning) {
  struct Context {
    std::int64_t revision = 0;
    std::vector<ContextPhase> phases;
  };
  auto load = [&store, &recording_id] {
    Context c;
    // Read before the phases: an edit between the two reads then pairs newer phases with an older
    // revision, not old phases with a newer one.
    c.revision = store->context_revision(recording_id);
    c.phases = store->recording_context(recording_id);
    return c;
  };
  const Context context = co_await zc_runtime::blocking(std::move(load));

  std::vector<std::vector<TranscriptEvent>> groups(context.phases.size());
  for (auto& e : events)
    if (const auto* p = zc_core::context::phase_at(context.phases, e.start_ms))
      groups[static_cast<std::size_t>(p - context.phases.data())].push_back(std::move(e));

  ReduceResult round;
  std::exception_ptr failure;
  try {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].empty()) continue;
      ReduceResult step =
          co_await reduce_phase(store, recording_id, context.phases,
                                detail::publish_revision(context.phases[i], context.revision),
                                std::move(groups[i]), output_lang, llm, tuning);
      auto& out = round.outcome;
      std::move(step.outcome.insights.begin(), step.outcome.insights.end(),
                std::back_inserter(out.insights));
      std::move(step.outcome.rejected.begin(), step.outcome.rejected.end(),
                std::back_inserter(out.rejected));
      // Added after each phase, so a failure in the third still hands on the usage of the first
      // two.
      combine_usage(round.usage, step.usage);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) detail::fail_with_usage(failure, round.usage);
  co_return round;
}

}  // namespace zc_insight
