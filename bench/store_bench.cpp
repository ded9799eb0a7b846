// The recording store on a generated store of 1,000 recordings x 1,000 transcript events (about
// 1,000 hours of speech), plus one recording of 10,000 events with 3,000 corrected: latency
// percentiles of the hot operations, the file size per hour, the same full-text query through the
// sqlite3 command-line tool, the current transcript next to the same statement through SQLite's C
// API, and what the two extra lookup indexes save.
#include <benchmark/benchmark.h>

#include "generated_text.hpp"
#include "percentiles.hpp"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include <sqlite3.h>

#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Together with kEventsPerRecording this gives one million events before corrections. The random
// picks further down draw from 0 to kRecordings - 1, so they stay within the recordings list.
constexpr int kRecordings = 1000;
constexpr int kEventsPerRecording = 1000;
constexpr std::int64_t kEventMs = 3600;  // 1,000 events = one hour

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<zc_store::Store> store;
  std::vector<std::string> recordings;
  std::string big;  // the 10,000-event recording
  std::vector<std::string> vocabulary;
  // The fixed seed gives the same vocabulary and sentences on each run. The benchmarks draw from
  // this same generator, so their picks depend on what ran before them; the ids come from new_id
  // instead.
  std::mt19937_64 rng{42};
  double build_secs = 0;

  // Builds the whole store up front, so the first benchmark to call fixture() waits for it outside
  // its measured loop. mkdtemp fills in the XXXXXX in place, which is why it gets the string's own
  // buffer and why dir is set only afterwards.
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = (dir / "zc.db").string();
    store = zc_store::Store::open(path);
    make_vocabulary();
    const auto t0 = Clock::now();
    for (int r = 0; r < kRecordings; ++r) recordings.push_back(add_recording(kEventsPerRecording, 0));
    big = add_recording(10000, 3000);
    build_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Moves the write-ahead log into the main database file and cuts the log to zero length, so
    // the benchmarks start from a settled file.
    store->locked([](zc_store::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }
  // The fixture's hold on the store is dropped before its directory is deleted. The error_code
  // overload reports a failed removal through ec, which is ignored, rather than by throwing out of
  // a destructor.
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void make_vocabulary() { vocabulary = make_vocabulary_of(rng); }
  std::string sentence() { return make_sentence(vocabulary, rng, 12); }

  // One transaction per recording, written straight through the connection with the store's
  // own column layout (the store's per-event operation commits once per event).
  std::string add_recording(int events, int corrected) {
    const auto src = store->create_source({"mic", "Generated", {}, {}, {}, {}});
    // The source and session rows come first because the event, segment and failure rows below
    // carry this session id. Both calls are made before locked is entered for the bulk insert.
    const auto id = store->begin_context_session(
        src, "after", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt), {});
    store->locked([&](zc_store::Connection& c) {
      zc_store::Transaction tx(c);
      std::vector<std::string> ids;
      for (int i = 0; i < events + corrected; ++i) {
        const bool correction = i >= events;
        // Corrections follow all the originals, and each takes the time slot of every third one:
        // with 10,000 events and 3,000 corrections, i = 10000 maps to slot 0 and i = 12999 to slot
        // 8997. The last slot, (corrected - 1) * 3, must stay below events, so that ids[slot]
        // names an original.
        const int slot = correction ? (i - events) * 3 : i;
        const std::string eid = zc_core::new_id();
        const std::string text = sentence();
        c.prepare("INSERT INTO transcript_events (id, session_id, start_ms, end_ms, revision, "
                  "state, supersedes, text, lang, engine, pass) "
                  "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, 'en', 'bench', 'live')")
            .bind(1, eid)
            .bind(2, id)
            .bind(3, std::int64_t{slot} * kEventMs)
            .bind(4, std::int64_t{slot} * kEventMs + kEventMs - 100)
            .bind(5, correction ? "corrected" : "final")
            .bind(6, correction ? std::optional<std::string>(ids[slot]) : std::nullopt)
            .bind(7, text)
            .run();
        // The full-text row repeats the event's text and carries its id, which is how a match
        // leads back to transcript_events.
        c.prepare("INSERT INTO transcript_fts (text, event_id, session_id) VALUES (?1, ?2, ?3)")
            .bind(1, text)
            .bind(2, eid)
            .bind(3, id)
            .run();
        // A superseded text leaves the full-text table, so searches match only the replacement.
        // FTS5 keeps its column values in the _content table, where c0 is the text and c1 the
        // event id; finding the rowid there can use an ordinary index, which a condition on the
        // virtual table's own event_id column cannot.
        if (correction)
          c.prepare("DELETE FROM transcript_fts WHERE rowid = "
                    "(SELECT id FROM transcript_fts_content WHERE c1 = ?1)")
              .bind(1, ids[slot])
              .run();
        ids.push_back(eid);
      }
      // One segment spans 100 events, or 360,000 ms: 10 segments for a 1,000-event recording and
      // 100 for the big one. Corrections add none, as they reuse existing time slots.
      for (int s = 0; s < events / 100; ++s)
        c.prepare("INSERT INTO audio_segments VALUES (?1, ?2, ?3, ?4, 'seg.flac', 1000000, 'h')")
            .bind(1, id)
            .bind(2, s)
            .bind(3, std::int64_t{s} * 100 * kEventMs)
            .bind(4, std::int64_t{s + 1} * 100 * kEventMs)
            .run();
      // Each recording gets one failure row, so the failure summary has 1,001 of them to work
      // through.
      c.prepare("INSERT INTO asr_failures VALUES (?1, 60000, 90000, 'live', 2, 'timeout', 'x')")
          .bind(1, id)
          .run();
      c.prepare("UPDATE capture_sessions SET status = 'stopped' WHERE id = ?1").bind(1, id).run();
      tx.commit();
    });
    return id;
  }
};

// Built on first use and shared by all benchmarks here, so rows that one of them appends are still
// there for those that run later.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times only insert_transcript with its own clock, because percentiles need one figure per call
// and the library reports an average. Looking up the event to supersede and making the sentence
// happen before t0.
void BM_AppendRevisionOnly(benchmark::State& state) {
  auto& f = fixture();
  std::uniform_int_distribution<int> pick(0, kRecordings - 1);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& rec = f.recordings[pick(f.rng)];
    zc_core::TranscriptEvent e;
    e.id = zc_core::new_id();
    e.session_id = rec;
    e.revision = 2;
    e.state = "corrected";
    // Supersedes the last event of the current transcript. The new event starts at 999 * 3600 =
    // 3,596,400 ms, the start of the recording's last generated slot.
    e.supersedes = f.store->transcript(rec).back().id;
    e.start_ms = 999 * kEventMs;
    e.end_ms = e.start_ms + 1000;
    e.text = f.sentence();
    e.engine = "bench";
    state.ResumeTiming();
    const auto t0 = Clock::now();
    f.store->insert_transcript(e, "live");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 2,000 samples this reads index 1900 of the sorted list; the min keeps the index inside
  // the list whatever the count.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Query words by rank in the vocabulary: 0 is the most common, 4000 is rare.
void BM_SearchFullText(benchmark::State& state) {
  auto& f = fixture();
  const std::string q = f.vocabulary[static_cast<std::size_t>(state.range(0))];
  std::size_t n = 0;
  timed(state, [&] { n = f.store->search(q, std::nullopt, 50).size(); });
  // Counted once, outside the timing: hits is what search returned when asked for 50, matches is
  // how many rows the full-text index holds for the word. The double quotes make FTS5 read the
  // word as a string and not as query syntax.
  const auto matches = f.store->locked([&](zc_store::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM transcript_fts WHERE transcript_fts MATCH ?1");
    st.bind(1, "\"" + q + "\"");
    st.step();
    return st.int64(0);
  });
  state.SetLabel("\"" + q + "\" hits=" + std::to_string(n) + " matches=" + std::to_string(matches));
}

void BM_SearchShort(benchmark::State& state) {
  auto& f = fixture();
  const std::string q = state.range(0) == 0 ? "ka" : "zq";  // common / absent
  std::size_t n = 0;
  timed(state, [&] { n = f.store->search(q, std::nullopt, 50).size(); });
  state.SetLabel("\"" + q + "\" hits=" + std::to_string(n));
}

void BM_TranscriptOf10kWith3kSuperseded(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  timed(state, [&] { n = f.store->transcript(f.big).size(); });
  state.SetLabel("current events=" + std::to_string(n));
}

// The reference for the one above: a bare SELECT of the recording's rows in time order stepped
// through SQLite's C API on the store's own connection, every column of every row (superseded ones
// too) read as SQLite hands it out, nothing built.
void BM_TranscriptOf10kBareSelect(benchmark::State& state) {
  // The big recording is not in the recordings list, so the appending benchmarks leave it alone
  // and this reads its 13,000 rows: 10,000 originals and 3,000 corrections.
  auto& f = fixture();
  std::size_t n = 0;
  f.store->locked([&](zc_store::Connection& c) {
    sqlite3_stmt* st = nullptr;
    const char* sql = "SELECT * FROM transcript_events WHERE session_id = ?1 ORDER BY start_ms";
    if (sqlite3_prepare_v3(c.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK)
      std::abort();
    const int columns = sqlite3_column_count(st);
    timed(state, [&] {
      // SQLITE_STATIC lets SQLite use the id's bytes without copying them; they belong to the
      // fixture and outlive the statement.
      sqlite3_bind_text(st, 1, f.big.data(), static_cast<int>(f.big.size()), SQLITE_STATIC);
      std::size_t bytes = 0;
      n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int col = 0; col < columns; ++col) {
          // Integers are added up and text has its length and first byte added, so each value is
          // really fetched; a NULL gives a null pointer and is passed over. The sum itself means
          // nothing and only keeps the reads from being optimised away.
          if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
            bytes += static_cast<std::size_t>(sqlite3_column_int64(st, col));
          else if (const unsigned char* t = sqlite3_column_text(st, col))
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, col)) + t[0];
        }
        ++n;
      }
      // The statement must be reset before the next pass can bind to it and step it from the first
      // row again.
      sqlite3_reset(st);
      benchmark::DoNotOptimize(bytes);
    });
    sqlite3_finalize(st);
  });
  state.SetLabel("rows=" + std::to_string(n));
}

void BM_TranscriptOf1k(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [&] { benchmark::DoNotOptimize(f.store->transcript(f.recordings[0])); });
}

void BM_RecordingListWithFailureSummary(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [&] {
    benchmark::DoNotOptimize(f.store->sessions(false, 200));
    benchmark::DoNotOptimize(f.store->asr_recovery_summary(std::nullopt));
  });
}

// The same full-text statement run by the sqlite3 tool on the same file; its own timer.
void BM_SqliteCliFullText(benchmark::State& state) {
  auto& f = fixture();
  const std::string q = f.vocabulary[static_cast<std::size_t>(state.range(0))];
  const std::string sql =
      "SELECT t.session_id, src.title, t.id, t.start_ms, t.end_ms, t.text FROM transcript_events t "
      "JOIN capture_sessions s ON s.id = t.session_id JOIN sources src ON src.id = s.source_id "
      "WHERE t.id IN (SELECT event_id FROM transcript_fts WHERE transcript_fts MATCH '\"" + q +
      "\"') ORDER BY t.session_id, t.start_ms LIMIT 50;";
  // The tool's own timer reports the statement alone, so starting the shell and the process does
  // not count. Only the timing line passes grep, and its seconds become milliseconds below: 0.004
  // is stored as 4.
  const std::string cmd = "printf '.timer on\\n%s\\n' \"" + sql + "\" | sqlite3 -readonly '" +
                          f.path + "' 2>&1 | grep 'Run Time'";
  std::vector<double> ms;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[256] = {};
    double real = 0;
    if (p && std::fgets(line, sizeof line, p)) std::sscanf(line, "Run Time: real %lf", &real);
    if (p) ::pclose(p);
    ms.push_back(real * 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.SetLabel("\"" + q + "\" (sqlite3 .timer real)");
}

void BM_FileSize(benchmark::State& state) {
  auto& f = fixture();
  // The library expects the loop to run even though there is nothing to time; the figures come
  // from the counters.
  for (auto _ : state) {
  }
  // Pages still in the write-ahead log would be missing from the size of the main file, so they
  // are moved over first.
  f.store->locked([](zc_store::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  const double bytes = static_cast<double>(std::filesystem::file_size(f.path));
  // 1,000 one-hour recordings plus 10,000 events of 3.6 s, which is 10 hours: 1,010 in all.
  // Corrections add bytes but no hours.
  const double hours = kRecordings + 10000.0 * kEventMs / 3600000.0;
  state.counters["MB_total"] = bytes / 1e6;
  state.counters["MB_per_hour"] = bytes / 1e6 / hours;
  state.counters["build_s"] = f.build_secs;
}

// What each extra lookup index saves: the same operation with the index dropped, then restored.
void BM_WithoutIndex(benchmark::State& state) {
  auto& f = fixture();
  const bool supersedes = state.range(0) == 0;
  const char* name = supersedes ? "te_supersedes" : "transcript_fts_event";
  f.store->locked([&](zc_store::Connection& c) {
    c.exec(supersedes ? "DROP INDEX te_supersedes" : "DROP INDEX transcript_fts_event");
  });
  std::uniform_int_distribution<int> pick(0, kRecordings - 1);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto& rec = f.recordings[pick(f.rng)];
    const auto t0 = Clock::now();
    // The transcript case is timed from t0. The append case starts its own clock at t1, after
    // finding the event to supersede, and then continues, so that the shared push at the end does
    // not add a second sample.
    if (supersedes) {
      benchmark::DoNotOptimize(f.store->transcript(f.recordings[0]));
    } else {
      zc_core::TranscriptEvent e;
      e.id = zc_core::new_id();
      e.session_id = rec;
      e.revision = 2;
      e.state = "corrected";
      e.supersedes = f.store->transcript(rec).back().id;
      e.text = "x y z";
      e.engine = "bench";
      const auto t1 = Clock::now();
      f.store->insert_transcript(e, "live");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Puts the dropped index back, so that the run with the other argument lacks only its own. The
  // index on supersedes is partial and holds only rows that replace another.
  f.store->locked([&](zc_store::Connection& c) {
    c.exec(supersedes ? "CREATE INDEX te_supersedes ON transcript_events(supersedes) "
                        "WHERE supersedes IS NOT NULL"
                      : "CREATE INDEX transcript_fts_event ON transcript_fts_content(c1)");
  });
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With five iterations the median is the third smallest sample, and 5 * 95 / 100 = 4 makes p95
  // the largest.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.SetLabel(std::string("without ") + name +
                 (supersedes ? ": transcript of a 1,000-event recording"
                             : ": append superseding revision"));
}

}  // namespace

// Benchmarks run in the order of registration by default. The file size goes first, before the
// append runs add revisions, and the runs that drop an index go last.
BENCHMARK(BM_FileSize)->Iterations(1);
BENCHMARK(BM_AppendRevisionOnly)->Iterations(2000);
BENCHMARK(BM_SearchFullText)->Arg(0)->Arg(100)->Arg(1000)->Arg(3000)->Arg(4000)->Iterations(100);
BENCHMARK(BM_SqliteCliFullText)->Arg(0)->Arg(100)->Arg(1000)->Arg(3000)->Arg(4000)->Iterations(10);
BENCHMARK(BM_SearchShort)->Arg(0)->Arg(1)->Iterations(20);
BENCHMARK(BM_TranscriptOf10kWith3kSuperseded)->Iterations(100);
BENCHMARK(BM_TranscriptOf10kBareSelect)->Iterations(100);
BENCHMARK(BM_TranscriptOf1k)->Iterations(100);
BENCHMARK(BM_RecordingListWithFailureSummary)->Iterations(100);
BENCHMARK(BM_WithoutIndex)->Arg(0)->Arg(1)->Iterations(5);
