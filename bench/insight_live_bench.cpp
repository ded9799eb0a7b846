// Live insights on a three-hour recording in a real store (2,160 events, 400 insights, a second
// context phase from 90 minutes on with 12 focus points of 10 keywords): one key-point round over
// the last 40 events against a model that answers at once (5 ops, 2 alerts), keyword alerts on
// those 40 events, the live report, and what the user missed over 120 minutes on the model path.
// Each operation's store reads are measured on their own beside it. Runs that publish revisions
// delete them again untimed, so every run starts from the same store.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "generated_text.hpp"
#include "percentiles.hpp"
#include "zc_core/ids.hpp"
#include "zc_insight/live/alerts.hpp"
#include "zc_insight/live/report.hpp"
#include "zc_insight/missed.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_store/store.hpp"
#include "zc_test/documents.hpp"

namespace {

namespace asio = boost::asio;
using namespace zc_insight;
using zc_core::TranscriptEvent;
using zc_core::json::Value;

constexpr int kEvents = 2160;
constexpr std::int64_t kSecondPhaseMs = 90 * 60'000;

// 12 focus points of 10 keywords; the first keyword of the first two occurs in the transcript.
zc_core::config::LiveSummary focus_preset() {
  zc_core::config::LiveSummary preset;
  preset.sections = {"Risks", "Decisions", "Actions"};
  for (int f = 0; f < 12; ++f) {
    zc_core::config::FocusPoint point;
    point.description = "Focus point " + std::to_string(f);
    for (int k = 0; k < 10; ++k)
      point.keywords.push_back(f < 2 && k == 0
                                   ? (f == 0 ? "outage" : "refund")
                                   : "kw" + std::to_string(f) + "x" + std::to_string(k));
    preset.focus.push_back(std::move(point));
  }
  return preset;
}

// A model that answers at once with a fixed answer and counts what it was sent.
class InstantModel final : public llm::Llm {
 public:
  explicit InstantModel(Value answer) : answer_(std::move(answer)) {}
  asio::awaitable<llm::Answer> chat_json(std::string system, std::string user,
                                         std::uint32_t) const override {
    system_bytes_ += system.size();
    user_bytes_ += user.size();
    ++calls_;
    co_return llm::Answer{answer_, llm::Usage{"bench", "instant", 1000, 100, 0.001}};
  }
  void reset() { system_bytes_ = user_bytes_ = calls_ = 0; }
  std::size_t system_bytes() const { return system_bytes_; }
  std::size_t user_bytes() const { return user_bytes_; }
  std::size_t calls() const { return calls_; }

 private:
  Value answer_;
  mutable std::atomic<std::size_t> system_bytes_{0}, user_bytes_{0}, calls_{0};
};

// The recording, and a twin without insights for the model path of what the user missed.
struct Recording {
  Recording() {
    std::mt19937_64 rng(3);
    const auto vocabulary = make_vocabulary_of(rng);
    for (bool with_insights : {true, false}) {
      const auto source = store->create_source(zc_store::NewSource{
          "mic", "Bench", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
      auto first = zc_core::context::ContextPhase::initial({}, std::nullopt);
      const auto id =
          store->begin_context_session(source, "live", 16000, 16, {}, first, std::nullopt);
      auto second = first;
      second.start_ms = kSecondPhaseMs;
      second.project_name = "Second half";
      second.prompt = focus_preset();
      store->commit_context_edit(id, second, first, 1, true);

      std::vector<TranscriptEvent> made;
      for (int i = 0; i < kEvents; ++i) {
        TranscriptEvent e;
        e.id = zc_core::new_id();
        e.session_id = id;
        e.start_ms = std::int64_t{i} * 5000;
        e.end_ms = e.start_ms + 4800;
        e.revision = 1;
        e.state = "final";
        e.text = make_sentence(vocabulary, rng, 13);
        if (i % 97 == 0) e.text += " outage";
        if (i % 101 == 0) e.text += " refund";
        e.engine = "bench";
        store->insert_transcript(e, "live");
        made.push_back(std::move(e));
      }
      if (!with_insights) {
        twin = id;
        twin_events = std::move(made);
        continue;
      }
      this->id = id;
      events = made;
      for (int i = 0; i < 400; ++i) {
        const auto& e = made[static_cast<std::size_t>(i) * 5 + (i < 200 ? 0 : 80)];
        zc_core::Insight insight;
        insight.id = zc_core::new_id();
        insight.session_id = id;
        insight.key = (i < 200 ? "context:1:k" : "context:2:k") + std::to_string(i);
        insight.revision = 1;
        insight.kind = i % 10 == 0 ? "alert" : (i < 200 ? "key_point" : "Risks");
        if (i % 10 == 0)
          insight.key = "alert:" + insight.key.substr(0, insight.key.find(":k") + 1) + "0:" + e.id;
        insight.state = "confirmed";
        insight.text = make_sentence(vocabulary, rng, 10);
        insight.evidence = {{e.id, e.start_ms, e.end_ms}};
        insight.created_at = "2024-05-01T10:00:00Z";
        store->insert_insight(insight);
      }
    }
  }

  // The last 40 events: the new events of a round and of a keyword-alert batch.
  std::vector<TranscriptEvent> last_40() const { return {events.end() - 40, events.end()}; }

  // Deletes the revisions a run published.
  void forget(const std::vector<zc_core::Insight>& published) {
    store->locked([&](zc_store::Connection& c) {
      for (const auto& i : published)
        c.prepare("DELETE FROM insight_events WHERE id = ?1").bind(1, i.id).run();
    });
  }

  zc_test::TempDir dir;
  std::shared_ptr<zc_store::Store> store = zc_store::Store::open((dir.path() / "zc.db").string());
  std::string id, twin;
  std::vector<TranscriptEvent> events, twin_events;
};

Recording& recording() {
  static Recording r;
  return r;
}

zc_runtime::Runtime& runtime() {
  static const auto rt = [] {
    auto r = std::make_unique<zc_runtime::Runtime>(
        zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    r->start();
    return r;
  }();
  return *rt;
}

// The answer of a round: 5 upserts and 2 alerts on the new events.
Value round_answer(const std::vector<TranscriptEvent>& fresh) {
  Value ops = Value::array();
  for (int i = 0; i < 5; ++i)
    ops.push_back(
        Value{{"op", "upsert"},
              {"key", "bench" + std::to_string(i)},
              {"section", "Risks"},
              {"text", "Point about " + fresh[static_cast<std::size_t>(i)].text.substr(0, 20)},
              {"evidence", {fresh[static_cast<std::size_t>(i)].id}}});
  Value alerts = Value::array();
  for (int f = 0; f < 2; ++f) {
    const auto& e = fresh[static_cast<std::size_t>(10 + 20 * f)];
    alerts.push_back(Value{{"focus", f}, {"event_id", e.id}, {"quote", e.text.substr(0, 30)}});
  }
  return Value{{"ops", ops}, {"alerts", alerts}};
}

void BM_LiveRound3Hours(benchmark::State& state) {
  auto& r = recording();
  const auto fresh = r.last_40();
  auto model = std::make_shared<InstantModel>(round_answer(fresh));
  std::size_t published = 0;
  timed(state, [&] {
    auto result = runtime().block_on(
        reduce_with_config(r.store, r.id, fresh, "en", model, zc_core::config::SummaryTuning{}));
    state.PauseTiming();
    published = result.outcome.insights.size();
    r.forget(result.outcome.insights);
    state.ResumeTiming();
  });
  state.counters["user_bytes"] = static_cast<double>(model->user_bytes() / model->calls());
  state.counters["system_bytes"] = static_cast<double>(model->system_bytes() / model->calls());
  state.counters["published"] = static_cast<double>(published);
}
BENCHMARK(BM_LiveRound3Hours)->Unit(benchmark::kMillisecond)->Iterations(200);

// The store work of a round: phases, transcript, insights with retracted ones, the phase's
// alerts, and the guarded publish of 7 revisions (deleted again untimed).
void BM_LiveRoundStoreOnly(benchmark::State& state) {
  auto& r = recording();
  const auto fresh = r.last_40();
  timed(state, [&] {
    r.store->context_revision(r.id);
    const auto phases = r.store->recording_context(r.id);
    benchmark::DoNotOptimize(r.store->transcript(r.id));
    benchmark::DoNotOptimize(r.store->latest_insights(r.id, true));
    benchmark::DoNotOptimize(live::current_alerts(*r.store, r.id, phases.back()));
    std::vector<zc_core::Insight> seven(7);
    for (auto& i : seven) {
      i.id = zc_core::new_id();
      i.session_id = r.id;
      i.key = "context:2:bench" + i.id;
      i.revision = 1;
      i.kind = "Risks";
      i.state = "tentative";
      i.text = "x";
      i.evidence = {{fresh[0].id, fresh[0].start_ms, fresh[0].end_ms}};
    }
    std::vector<const TranscriptEvent*> guarded;
    for (const auto& e : fresh) guarded.push_back(&e);
    r.store->publish_context_insights(r.id, 2, guarded, seven);
    state.PauseTiming();
    r.forget(seven);
    state.ResumeTiming();
  });
}
BENCHMARK(BM_LiveRoundStoreOnly)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_KeywordAlerts40Events12x10(benchmark::State& state) {
  auto& r = recording();
  const auto fresh = r.last_40();
  std::size_t raised = 0;
  timed(state, [&] {
    auto alerts =
        runtime().block_on(live::keyword_alerts_with_cooldown(r.store, r.id, {}, fresh, 60000));
    state.PauseTiming();
    raised = alerts.size();
    r.forget(alerts);
    state.ResumeTiming();
  });
  state.counters["alerts"] = static_cast<double>(raised);
}
BENCHMARK(BM_KeywordAlerts40Events12x10)->Unit(benchmark::kMillisecond)->Iterations(500);

// The store work of keyword alerts: phases, the phase's current alerts and the guarded publish of
// two alerts (deleted again untimed).
void BM_KeywordAlertsStoreOnly(benchmark::State& state) {
  auto& r = recording();
  const auto fresh = r.last_40();
  std::vector<const TranscriptEvent*> guarded;
  for (const auto& e : fresh) guarded.push_back(&e);
  timed(state, [&] {
    r.store->context_revision(r.id);
    const auto phases = r.store->recording_context(r.id);
    auto alerts = live::current_alerts(*r.store, r.id, phases.back());
    std::vector<zc_core::Insight> two;
    for (std::size_t f = 0; f < 2; ++f)
      if (auto a = live::record(alerts, 2, f, "d", fresh[f], std::nullopt, 60000))
        two.push_back(std::move(*a));
    r.store->publish_context_insights(r.id, 2, guarded, two);
    state.PauseTiming();
    r.forget(two);
    state.ResumeTiming();
  });
}
BENCHMARK(BM_KeywordAlertsStoreOnly)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_WriteLiveReport3Hours(benchmark::State& state) {
  auto& r = recording();
  timed(state,
        [&] { runtime().block_on(live::write_report(r.store, r.id, {}, "en", std::nullopt)); });
  state.counters["report_bytes"] = static_cast<double>(r.store->report(r.id)->body.size());
}
BENCHMARK(BM_WriteLiveReport3Hours)->Unit(benchmark::kMillisecond)->Iterations(100);

// The store work of the live report: recording, transcript, phases, each phase's insights, the
// stored report and the publish of the same text.
void BM_WriteLiveReportStoreOnly(benchmark::State& state) {
  auto& r = recording();
  runtime().block_on(live::write_report(r.store, r.id, {}, "en", std::nullopt));
  const auto stored = *r.store->report(r.id);
  timed(state, [&] {
    benchmark::DoNotOptimize(r.store->session(r.id));
    const auto basis = r.store->context_revision(r.id);
    const auto transcript = r.store->transcript(r.id);
    for (const auto& phase : r.store->recording_context(r.id))
      benchmark::DoNotOptimize(r.store->effective_insights(r.id, phase));
    benchmark::DoNotOptimize(r.store->report(r.id));
    r.store->publish_context_report(r.id, basis, transcript, stored.body, stored.sections, false,
                                    stored.model, std::nullopt);
  });
}
BENCHMARK(BM_WriteLiveReportStoreOnly)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Missed120MinutesModelPath(benchmark::State& state) {
  auto& r = recording();
  // Points on the last events: the first phase's call drops them, the second keeps them.
  Value points = Value::array();
  for (std::size_t i = 1; i <= 5; ++i) {
    const auto& e = r.twin_events[r.twin_events.size() - i];
    points.push_back(Value{{"text", "Point on " + e.text.substr(0, 20)}, {"evidence", {e.id}}});
  }
  auto model = std::make_shared<InstantModel>(Value{{"points", points}});
  Missed answer;
  timed(state,
        [&] { answer = runtime().block_on(missed(r.store, r.twin, "en", model, 120)).missed; });
  state.counters["points"] = static_cast<double>(answer.points.size());
  state.counters["calls"] = static_cast<double>(model->calls() / state.iterations());
  state.counters["bytes_sent"] =
      static_cast<double>((model->system_bytes() + model->user_bytes()) / state.iterations());
  if (answer.source != "model") state.SkipWithError("not the model path");
}
BENCHMARK(BM_Missed120MinutesModelPath)->Unit(benchmark::kMillisecond)->Iterations(100);

// The store work of the model path: transcript and insights, phases, and both read again.
void BM_MissedStoreOnly(benchmark::State& state) {
  auto& r = recording();
  timed(state, [&] {
    benchmark::DoNotOptimize(r.store->transcript(r.twin));
    benchmark::DoNotOptimize(r.store->latest_insights(r.twin, false));
    benchmark::DoNotOptimize(r.store->recording_context(r.twin));
    benchmark::DoNotOptimize(r.store->recording_context(r.twin));
    benchmark::DoNotOptimize(r.store->transcript(r.twin));
  });
}
BENCHMARK(BM_MissedStoreOnly)->Unit(benchmark::kMillisecond)->Iterations(100);

// What every operation above pays for its one visit to the blocking pool, without work there.
void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  timed(state, [&] { runtime().block_on(zc_runtime::blocking([] { return 0; })); });
}
BENCHMARK(BM_BlockingPoolRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
