// The context commands as the window asks them. "context_projects" and "recording_context" run
// on the UI thread: each beside the engine call alone, on a store of 50 projects of 20 documents
// and a recording of 10 phases offering 20 documents each. A live "set_recording_context" (the
// recording runs and takes audio in real time) from dispatch to answer: its prepare step on the
// blocking pool, the hand-over to the session's queue and the commit there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/context.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/start_options.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"

// GCC 12 takes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using harkwell_desktop::main::Answer;
using zc_core::context::ContextDocument;
using zc_core::context::ContextPhase;
using zc_core::context::ContextProject;

// The store size for the whole benchmark. kPhases must not exceed kProjects, because phase k is
// built from projects[k].
constexpr int kProjects = 50;
constexpr int kDocuments = 20;
constexpr int kPhases = 10;

// std::exit does not unwind the caller's stack, but it does run the destructors of finished
// statics. After a failure in a benchmark, ~ContextWorld therefore still stops the session and the
// runtime. After a failure in its constructor it does not run.
[[noreturn]] void give_up(const std::string& what) {
  std::cerr << "desktop_context_bench: " << what << "\n";
  std::exit(1);
}

// Each document gets a fresh id and a path under its project's folder. The last field is one
// letter repeated 64 times, from 'a' for document 0 to 't' for document 19, so it differs between
// the documents of one project but repeats from project to project.
std::vector<ContextDocument> documents_of(int project) {
  std::vector<ContextDocument> docs;
  for (int d = 0; d < kDocuments; ++d) {
    const auto name = "document-" + std::to_string(d) + ".pdf";
    const auto path = "/home/user/Projects/project-" + std::to_string(project) + "/" + name;
    docs.push_back({zc_core::new_id(), name, path, "ready", std::nullopt,
                    std::string(64, static_cast<char>('a' + d % 26))});
  }
  return docs;
}

struct ContextWorld {
  // Members are destroyed in reverse order, so the runtime and the data folder, declared before
  // the engine, outlive this struct's references to it.
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-desktop-context-bench"};
  std::shared_ptr<zc_test::InProcessCapture> capture = zc_test::InProcessCapture::create(1);
  std::shared_ptr<zc_engine::Engine> engine;
  harkwell_desktop::main::Shared shared;
  std::string stored_id;  // a finished recording of kPhases phases
  std::string live_id;    // a running recording
  std::string project_id;

  ContextWorld() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = capture;
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, options);
    auto& store = *engine->store();
    std::vector<ContextProject> projects;
    for (int p = 0; p < kProjects; ++p) {
      ContextProject project;
      project.id = zc_core::new_id();
      project.name = "Project " + std::to_string(p);
      project.revision = 1;
      project.prompt.instructions = "Name owners and dates for every decision.";
      project.sources = {"/home/user/Projects/project-" + std::to_string(p)};
      project.documents = documents_of(p);
      // Saved before the move below, which leaves this local empty. The vector keeps the projects
      // so that the phases can be built from them.
      store.save_context_project(project, std::nullopt);
      projects.push_back(std::move(project));
    }
    project_id = projects.front().id;

    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    // The recording begins with its first phase, taken from projects[0]. The loop below therefore
    // starts at 1 and adds the other nine.
    stored_id = store.begin_context_session(source, "off", 16000, 16, {},
                                            ContextPhase::initial({}, projects[0]), std::nullopt);
    store.set_status(stored_id, "stopped", std::nullopt);
    for (int k = 1; k < kPhases; ++k) {
      // Read again in every round: the commit is given the latest phase and its revision as the
      // state it builds on, and the previous round has just changed both.
      const auto last = store.recording_context(stored_id).back();
      auto next = ContextPhase::initial({}, projects[static_cast<std::size_t>(k)]);
      // Phases lie one minute apart: phase 1 starts at 60,000 ms and phase 9 at 540,000 ms.
      next.start_ms = k * 60000;
      store.commit_context_edit(stored_id, std::move(next), last, last.revision, true);
    }
    // Proves that each commit added a phase instead of replacing the last one. Otherwise the
    // recording_context benchmarks would measure a smaller answer.
    if (store.recording_context(stored_id).size() != kPhases) give_up("the phases were not stored");

    shared.state = std::make_shared<harkwell_desktop::AppState>();
    shared.state->engine = engine;
    shared.executor = rt.executor();
    // The bench thread plays the UI thread's part: answers are taken where they arrive.
    shared.post_ui = [](std::function<void()> fn) { fn(); };

    capture->add_microphone({"bench-mic", "Bench microphone", true, std::nullopt});
    zc_engine::StartOptions start;
    // The id must match the microphone added above; the wait and the playback below use it too.
    start.source = zc_core::Mic{"bench-mic"};
    start.summary_mode = zc_core::SummaryMode::kOff;
    start.format = {16000, 16};
    start.auto_stop = zc_core::config::AutoStop{0, 0};
    live_id = engine->start_session_opts(start).row.id;
    // Starting the session does not mean that the microphone already runs, so this polls until it
    // does, for at most 20 seconds, before any audio is played into it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture->running("bench-mic") == 0) {
      if (std::chrono::steady_clock::now() > deadline) give_up("the microphone never started");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Audio keeps arriving in real time while the edits are measured.
    capture->play("bench-mic", std::vector<float>(16000 * 600, 0.02f), 16000);
  }
  // Runs at process exit, since the world is a static. The session may still be active when
  // stop_session returns, so this polls for up to 30 seconds before it stops the runtime. After
  // the deadline it stops the runtime anyway.
  ~ContextWorld() {
    engine->stop_session(live_id, "user");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine->is_active(live_id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rt.stop();
  }

  // Dispatches as the page does and waits for the answer.
  Answer ask(const std::string& name, const std::string& body) {
    // The handler holds a reference to this local promise, so ask must not return before it has
    // run. That is why a timeout ends the process through give_up instead of returning an error.
    std::promise<Answer> done;
    // The answer can arrive inside dispatch_with or later from another thread, because post_ui
    // runs the function wherever it is called. The future covers both cases.
    auto answered = done.get_future();
    if (!harkwell_desktop::main::dispatch_with(harkwell_desktop::main::linked_bodies(), shared, name,
                                               body, [&done](Answer a) { done.set_value(std::move(a)); }))
      give_up(name + " is not linked");
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      give_up(name + " did not answer within 30 s");
    return answered.get();
  }
};

// Built by the first benchmark that asks for it, before its timed loop, and shared by all of them.
// The library may call a benchmark function several times to settle its iteration count, and the
// static keeps those calls from building the store again. The live recording runs during the read
// benchmarks as well.
ContextWorld& context_world() {
  static ContextWorld w;
  return w;
}

void BM_EngineContextProjects(benchmark::State& state) {
  auto& w = context_world();
  // The baseline for the command below: the same engine call without dispatch or JSON text.
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->context_projects());
}
BENCHMARK(BM_EngineContextProjects)->Unit(benchmark::kMillisecond);

// A sync row answers before dispatch returns, on the calling (UI) thread.
void BM_ContextProjectsCommand(benchmark::State& state) {
  auto& w = context_world();
  Answer last;
  for (auto _ : state) last = w.ask("context_projects", "{}");
  // Checked once, after the loop, so parsing the answer is not timed. The status comes first: a
  // failed answer is not parsed.
  if (last.status != 200 || nlohmann::json::parse(last.body).size() != kProjects)
    state.SkipWithError("context_projects did not answer the 50 projects");
  state.counters["answer_bytes"] = static_cast<double>(last.body.size());
}
BENCHMARK(BM_ContextProjectsCommand)->Unit(benchmark::kMillisecond);

void BM_EngineRecordingContext(benchmark::State& state) {
  auto& w = context_world();
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->recording_context(w.stored_id));
}
BENCHMARK(BM_EngineRecordingContext)->Unit(benchmark::kMillisecond);

void BM_RecordingContextCommand(benchmark::State& state) {
  auto& w = context_world();
  // For an id of x this gives {"id":"x"}.
  const std::string body = R"({"id":")" + w.stored_id + R"("})";
  Answer last;
  for (auto _ : state) last = w.ask("recording_context", body);
  if (last.status != 200 || nlohmann::json::parse(last.body).size() != kPhases)
    state.SkipWithError("recording_context did not answer the 10 phases");
  state.counters["answer_bytes"] = static_cast<double>(last.body.size());
}
BENCHMARK(BM_RecordingContextCommand)->Unit(benchmark::kMillisecond);

// Each edit takes the project and chooses half of its documents or all of them in turn, against
// the revision the previous answer gave; the session places it at the audio received so far.
void BM_LiveSetRecordingContext(benchmark::State& state) {
  auto& w = context_world();
  // The engine supplies the first revision. From then on each edit takes it from the answer before
  // it.
  std::int64_t revision = w.engine->recording_context(w.live_id).back().revision;
  std::vector<std::string> ids;
  {
    // An untimed first edit that names the project but no documents. Its answer lists the
    // documents on offer, whose ids the timed edits choose from.
    const auto first = nlohmann::json::parse(
        w.ask("set_recording_context",
              nlohmann::json({{"id", w.live_id},
                              {"edit", {{"expected_revision", revision}, {"project_id", w.project_id}}}})
                  .dump())
            .body);
    if (!first.contains("revision")) give_up("the first live edit failed: " + first.dump());
    revision = first["revision"];
    for (const auto& d : first["available_documents"]) ids.push_back(d["id"]);
  }
  double worst_ms = 0;
  // Edits alternate between the first 10 ids and all 20, so each timed edit asks for a different
  // choice than the one before it.
  bool half = true;
  for (auto _ : state) {
    // Needs at least kDocuments / 2 ids from the first edit; with fewer, the iterator would run
    // past the end.
    const std::vector<std::string> chosen(ids.begin(),
                                          half ? ids.begin() + kDocuments / 2 : ids.end());
    half = !half;
    const auto body = nlohmann::json({{"id", w.live_id},
                                      {"edit", {{"expected_revision", revision},
                                                {"project_id", w.project_id},
                                                {"document_ids", chosen}}}})
                          .dump();
    // The clock covers only the time from dispatch to answer. Building the body above and parsing
    // the answer below stay outside it.
    const auto start = std::chrono::steady_clock::now();
    const auto answer = w.ask("set_recording_context", body);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // The library takes seconds, while took is in milliseconds: 2.5 ms is passed on as 0.0025.
    state.SetIterationTime(took.count() / 1000);
    worst_ms = std::max(worst_ms, took.count());
    const auto phase = nlohmann::json::parse(answer.body);
    if (answer.status != 200 || !phase.contains("revision")) {
      // SkipWithError does not leave a range-based loop by itself. Without the break the next
      // round would send an edit with an outdated revision.
      state.SkipWithError(("a live edit failed: " + answer.body).c_str());
      break;
    }
    // The next edit must name this revision as the one it expects.
    revision = phase["revision"];
  }
  state.counters["worst_ms"] = worst_ms;
}
// Manual time makes the library report the value set in each iteration instead of the whole loop
// body. The fixed count gives 100 edits of each size and keeps worst_ms comparable between runs.
BENCHMARK(BM_LiveSetRecordingContext)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
