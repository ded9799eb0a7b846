// Cost of the compact writer on record sizes the system writes most, and of identifiers and
// timestamps per call.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "zc_core/engine_event.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json.hpp"

namespace {

using zc_core::json::field;

// Times writing two records and an event as compact JSON, and making identifiers and timestamps.
// Each record lists its members in json_fields(), which pairs a JSON name with a member pointer
// for the writer to go through. The writer benchmarks build their input before the loop and clear
// one string in each pass; clearing keeps its memory, so later passes measure the writing and not
// the allocation.
struct SmallRecord {
  std::string event_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("event_id", &SmallRecord::event_id),
                      field("start_ms", &SmallRecord::start_ms),
                      field("end_ms", &SmallRecord::end_ms)};
  }
};

// Shaped like a transcript revision: twelve members, a 300-character text.
struct TranscriptSized {
  std::string id, session_id;
  std::int64_t start_ms = 0, end_ms = 0;
  std::optional<std::int64_t> media_start_ms;
  std::int64_t revision = 0;
  std::string state;
  std::optional<std::string> supersedes;
  std::string text;
  std::optional<std::string> lang;
  std::string engine;
  std::optional<std::int64_t> speaker;
  // speaker alone is marked omit_none(). The benchmark sets it to 2 and leaves media_start_ms and
  // supersedes empty, so optionals with and without a value are both covered.
  static constexpr auto json_fields() {
    using T = TranscriptSized;
    return std::tuple{field("id", &T::id), field("session_id", &T::session_id),
                      field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
                      field("media_start_ms", &T::media_start_ms),
                      field("revision", &T::revision), field("state", &T::state),
                      field("supersedes", &T::supersedes), field("text", &T::text),
                      field("lang", &T::lang), field("engine", &T::engine),
                      field("speaker", &T::speaker).omit_none()};
  }
};

void BM_CompactSmallRecord(benchmark::State& state) {
  SmallRecord r{zc_core::new_id(), 123456, 129000};
  std::string out;
  for (auto _ : state) {
    out.clear();
    zc_core::json::write_compact(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactSmallRecord);

void BM_CompactTranscriptRecord(benchmark::State& state) {
  TranscriptSized r;
  r.id = zc_core::new_id();
  r.session_id = zc_core::new_id();
  r.start_ms = 3600000;
  r.end_ms = 3607500;
  r.revision = 1;
  r.state = "final";
  r.lang = "en";
  r.engine = "whisper:base";
  r.speaker = 2;
  // Each seventh piece is a quoted word of 9 characters, the others have 5, so seven pieces make
  // 39. The loop stops at 302 characters after 54 pieces and the resize cuts that to 300. The 8
  // quoted words bring 16 quotation marks, which JSON has to escape, so the writer can't just copy
  // the text.
  for (int i = 0; r.text.size() < 300; ++i) r.text += i % 7 ? "word " : "\"quoted\" ";
  r.text.resize(300);
  std::string out;
  for (auto _ : state) {
    out.clear();
    zc_core::json::write_compact(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactTranscriptRecord);

// The most frequent event of a recording: several per second per recording, to every receiver.
void BM_CompactLevelEvent(benchmark::State& state) {
  const zc_core::EngineEvent event = zc_core::events::Level{zc_core::new_id(), -31.7f, false};
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    zc_core::serialize(event, out);
    benchmark::DoNotOptimize(out.data());
  }
  // If this is still the capacity that reserve gave, the event fitted and the loop never had to
  // grow the string.
  state.counters["capacity"] = static_cast<double>(out.capacity());
}
BENCHMARK(BM_CompactLevelEvent);

void BM_NewId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc_core::new_id());
}
// Runs with 1, 2, 4 and 8 threads, to show what calling at the same time costs.
BENCHMARK(BM_NewId)->ThreadRange(1, 8);

void BM_NowIso(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc_core::now_iso());
}
BENCHMARK(BM_NowIso);

}  // namespace
