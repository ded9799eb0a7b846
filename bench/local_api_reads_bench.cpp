// The recording reads through the local API beside the engine or store call they wrap, on one
// generated store: 500 finished recordings of 600 transcript events and one of 6,000 (three
// hours). Each route takes turns with the call it wraps on one keep-alive connection and states
// its p50 as a multiple of the call's.
#include <random>

#include "generated_text.hpp"
#include "local_api_route_bench.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace {

using namespace local_api_bench;

constexpr int kRecordings = 500;
constexpr int kEventsPerRecording = 600;
constexpr int kLongEvents = 6000;
constexpr std::int64_t kEventMs = 1800;  // 6,000 events = three hours

struct Reads {
  Reads() {
    std::mt19937_64 rng{7};
    vocabulary = make_vocabulary_of(rng);
    for (int r = 0; r < kRecordings; ++r) add_recording(kEventsPerRecording, rng);
    long_one = add_recording(kLongEvents, rng);
    api.engine->store()->locked(
        [](zc_store::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }

  // One transaction per recording, straight through the connection in the store's own layout
  // (the store's per-event operation commits once per event).
  std::string add_recording(int events, std::mt19937_64& rng) {
    auto& store = *api.engine->store();
    const auto src = store.create_source({"mic", "Generated", {}, {}, {}, {}});
    const auto id = store.begin_context_session(
        src, "after", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt), {});
    store.locked([&](zc_store::Connection& c) {
      zc_store::Transaction tx(c);
      for (int i = 0; i < events; ++i) {
        const std::string eid = zc_core::new_id();
        const std::string text = make_sentence(vocabulary, rng, 12);
        c.prepare("INSERT INTO transcript_events (id, session_id, start_ms, end_ms, revision, "
                  "state, supersedes, text, lang, engine, pass) "
                  "VALUES (?1, ?2, ?3, ?4, 1, 'final', NULL, ?5, 'en', 'bench', 'live')")
            .bind(1, eid)
            .bind(2, id)
            .bind(3, std::int64_t{i} * kEventMs)
            .bind(4, std::int64_t{i} * kEventMs + kEventMs - 100)
            .bind(5, text)
            .run();
        c.prepare("INSERT INTO transcript_fts (text, event_id, session_id) VALUES (?1, ?2, ?3)")
            .bind(1, text)
            .bind(2, eid)
            .bind(3, id)
            .run();
      }
      c.prepare("UPDATE capture_sessions SET status = 'stopped' WHERE id = ?1").bind(1, id).run();
      tx.commit();
    });
    return id;
  }

  RouteApi api;
  std::vector<std::string> vocabulary;
  std::string long_one;
};

Reads& reads() {
  static Reads r;
  return r;
}

// The call alone and the route's GET of `target` on one keep-alive connection, taking turns so
// that both meet the same load: p50 and p95 of each, and the route's p50 as a multiple of the
// call's. The answer must be a 200 whose body is at least `min_body` bytes.
template <class Call>
void side_by_side(benchmark::State& state, Call call, const std::string& target,
                  std::size_t min_body) {
  auto& r = reads();
  const std::string request =
      "GET " + target + " HTTP/1.1\r\n" + host_line(r.api.port()) + r.api.auth() + "\r\n";
  const int fd = connect_loopback(r.api.port());
  std::string buf;
  std::vector<double> call_ms, route_ms, first_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    call();
    call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    send_all(fd, request);
    const auto answer = read_body(fd, buf);
    route_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    first_ms.push_back(std::chrono::duration<double, std::milli>(answer.first_byte - t0).count());
    if (answer.status != 200 || answer.body.size() < min_body) {
      state.SkipWithError(("answer " + std::to_string(answer.status)).c_str());
      break;
    }
    bytes = answer.body.size();
  }
  ::close(fd);
  std::sort(call_ms.begin(), call_ms.end());
  std::sort(route_ms.begin(), route_ms.end());
  const auto p95 = [](const std::vector<double>& v) {
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
  };
  state.counters["call_p50_ms"] = p50_of(call_ms);
  state.counters["call_p95_ms"] = p95(call_ms);
  state.counters["route_p50_ms"] = p50_of(route_ms);
  state.counters["route_p95_ms"] = p95(route_ms);
  state.counters["route_first_byte_p50_ms"] = p50_of(first_ms);
  state.counters["x_call_p50"] = p50_of(route_ms) / p50_of(call_ms);
  state.counters["body_kB"] = static_cast<double>(bytes) / 1e3;
}

void BM_Transcript3h_EngineVsRoute(benchmark::State& state) {
  auto& r = reads();
  std::size_t n = 0;
  side_by_side(
      state, [&] { n = r.api.engine->transcript(r.long_one).size(); },
      "/v1/sessions/" + r.long_one + "/transcript", 6000 * 50);
  state.SetLabel("events=" + std::to_string(n));
}
BENCHMARK(BM_Transcript3h_EngineVsRoute)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_List200_EngineVsRoute(benchmark::State& state) {
  auto& r = reads();
  std::size_t n = 0;
  side_by_side(
      state, [&] { n = r.api.engine->sessions_json(false).size(); }, "/v1/sessions", 200 * 100);
  state.SetLabel("rows=" + std::to_string(n));
}
BENCHMARK(BM_List200_EngineVsRoute)->Iterations(500)->Unit(benchmark::kMillisecond);

// Query words by rank in the vocabulary: 0 is the most common, 1500 less common; both reach the
// limit of 200 hits.
void BM_Search500x600_StoreVsRoute(benchmark::State& state) {
  auto& r = reads();
  const auto& q = r.vocabulary[static_cast<std::size_t>(state.range(0))];
  std::size_t n = 0;
  side_by_side(
      state, [&] { n = r.api.engine->store()->search(q, std::nullopt, 200).size(); },
      "/v1/search?q=" + q, 2);
  state.SetLabel("\"" + q + "\" hits=" + std::to_string(n));
}
BENCHMARK(BM_Search500x600_StoreVsRoute)
    ->Arg(0)
    ->Arg(1500)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace
