// The engine's hot paths, each beside what it is built on:
//  - one hour of 48 kHz 24-bit audio through push_audio, the session loop, intake and the archive
//    writer into zc.db, beside the bare resampler + segment writer + index on one thread;
//  - push_audio per 100 ms block, including blocks that find the queue full;
//  - emit to 0/1/4/16 receivers (one of them stalled) beside a raw BroadcastSender::send;
//  - status, over_budget and the recording list with 16 running recordings and a usage ledger
//    of 1,000,000 rows (10,000 today), with and without the ledger's time index;
//  - 10 minutes of 48 kHz 24-bit archive as WAV, with the memory it adds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "zc_audio/resampler.hpp"
#include "zc_core/context.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"

#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zc_engine::Engine;
namespace session = zc_engine::session;

constexpr std::uint32_t kRate = 48000;

// CPU seconds the whole process (every thread) has used: on a machine shared with other work
// this measures the cost of a path better than the wall clock of one core.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
constexpr std::size_t kBlock = kRate / 10;  // 100 ms
constexpr int kHourBlocks = 36000;

// A minute of speech at 48 kHz with a faint noise floor (no digital silence), reused for every
// minute of the hour.
const std::vector<float>& minute_of_speech() {
  static const std::vector<float> minute = [] {
    auto voice = zc_test::speech(
        "The quarterly numbers are in. Revenue grew by twelve percent, and the team shipped the "
        "new recorder on time. Next we look at the archive format and the retry queue.",
        kRate);
    const auto noise = zc_test::synth(60, {"pinknoise"}, kRate, -60);
    std::vector<float> out(kRate * 60);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = 0.8f * voice[i % voice.size()] + (i < noise.size() ? noise[i] : 0.0f);
    return out;
  }();
  return minute;
}

std::span<const float> span_at(int b) {
  const auto& m = minute_of_speech();
  const std::size_t at = (static_cast<std::size_t>(b) * kBlock) % m.size();
  return std::span<const float>(m).subspan(at, kBlock);
}

std::vector<float> block_at(int b) {
  const auto s = span_at(b);
  return std::vector<float>(s.begin(), s.end());
}

zc_core::config::Config offline() {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.local_asr.online = false;
  return c;
}

struct Bench {
  // The engine's own lines would drown the figures.
  static inline const bool quiet = [] {
    zc_runtime::set_log_levels("warn");
    return true;
  }();
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-engine-bench"};
  std::shared_ptr<Engine> engine;

  Bench() {
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = Engine::start_configured(rt.executor(), dir.path() / "data", offline(), nullptr,
                                      nullptr, std::nullopt, options);
  }
  ~Bench() {
    rt.stop();
    zc_engine::end_engine(engine);
  }

  std::string row(std::uint32_t rate, std::uint16_t bits) {
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    const auto id = store.begin_context_session(
        source, "off", rate, bits, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
        std::nullopt);
    store.set_status(id, "capturing", std::nullopt);
    return id;
  }
  std::shared_ptr<session::SessionHandle> record(std::uint32_t rate, std::uint16_t bits) {
    session::SessionSpec spec;
    spec.id = row(rate, bits);
    spec.folder = engine->session_dir(spec.id);
    spec.capture_kind = session::CaptureKind::mic;
    spec.format = {rate, bits};
    spec.auto_stop = {0, 0};
    auto handle = session::spawn(engine, spec);
    engine->register_session(handle);
    return handle;
  }
  void stop(const std::string& id) {
    engine->handle(id)->offer(session::msg::Stop{"user"});
    wait_until([&] { return !engine->is_active(id); }, 120s, "recording " + id + " to finish");
  }
};

// ---- one hour through the session -------------------------------------------------------------

void BM_HourThroughSession(benchmark::State& state) {
  (void)minute_of_speech();
  double refused = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    state.ResumeTiming();
    const double cpu0 = process_cpu_seconds();
    auto handle = b.record(kRate, 24);
    for (int i = 0; i < kHourBlocks; ++i) {
      // The producer stays at most 70 s of audio ahead of the indexed archive, as a capture at
      // real time does: one core shared by producer, session and encoder would otherwise let
      // thousands of blocks queue up for the encoder, and the figure would measure the heap
      // growing under them instead of the path.
      if (i % 10 == 0) {
        wait_until(
            [&] { return i * 100 - b.engine->store()->session(handle->id())->audio_ms <= 70000; },
            120s, "the archive to come within 70 s of the audio pushed");
      }
      // As a capture thread hands over its samples. A full queue refuses the block; the
      // producer offers it again a little later, so the whole hour reaches the archive.
      auto accepted = [&] {
        const auto dropped = handle->dropped_samples();
        handle->push_samples(span_at(i));
        if (handle->dropped_samples() == dropped) return true;
        ++refused;
        return false;
      };
      wait_until(accepted, 60s, "the session's queue to take a block", 200us);
    }
    b.stop(handle->id());
    cpu += process_cpu_seconds() - cpu0;
    if (b.engine->store()->session(handle->id())->audio_ms != 3600000)
      state.SkipWithError("the archive is not one hour long");
  }
  state.counters["x_realtime_cpu"] = 3600.0 * static_cast<double>(state.iterations()) / cpu;
  state.counters["x_realtime"] = benchmark::Counter(
      3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refused_blocks"] = refused / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HourThroughSession)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The same hour on one thread: resample to 16 kHz, archive, index each segment.
void BM_HourBarePath(benchmark::State& state) {
  (void)minute_of_speech();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    const auto id = b.row(kRate, 24);
    state.ResumeTiming();
    const double cpu0 = process_cpu_seconds();
    zc_audio::StreamResampler resampler(kRate);
    zc_recorder::SegmentWriter writer(b.engine->session_dir(id), 0, 0, {kRate, 24});
    auto index = [&](const zc_recorder::SegmentInfo& s) {
      b.engine->store()->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                                     static_cast<std::int64_t>(s.bytes), s.sha256);
    };
    for (int i = 0; i < kHourBlocks; ++i) {
      const auto block = block_at(i);
      benchmark::DoNotOptimize(resampler.push(block));
      for (const auto& s : writer.push(block)) index(s);
    }
    if (auto last = writer.finish()) index(*last);
    cpu += process_cpu_seconds() - cpu0;
  }
  state.counters["x_realtime_cpu"] = 3600.0 * static_cast<double>(state.iterations()) / cpu;
  state.counters["x_realtime"] = benchmark::Counter(
      3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HourBarePath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// ---- push_audio latency -----------------------------------------------------------------------

void report_us(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

// A handle whose queue nobody reads for a while (the session busy): 8192 blocks per round into a
// queue of 4096, so half of them find it full.
void BM_PushAudioBusySession(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    session::SessionSpec spec;
    spec.id = "bench";
    spec.format = {kRate, 24};
    auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(session::kSessionQueueCapacity);
    session::SessionHandle handle(spec, std::move(tx));
    std::vector<std::vector<float>> blocks(8192, std::vector<float>(kBlock, 0.1f));
    state.ResumeTiming();
    for (auto& block : blocks) {
      const auto t0 = Clock::now();
      handle.push_audio(std::move(block));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report_us(state, us);
}
BENCHMARK(BM_PushAudioBusySession)->Iterations(20)->Unit(benchmark::kMillisecond);

// Into a running recording whose session waits for audio: every block wakes it.
void BM_PushAudioRunningSession(benchmark::State& state) {
  Bench b;
  auto handle = b.record(kRate, 24);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto block = block_at(i++);
    const auto t0 = Clock::now();
    handle->push_audio(std::move(block));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    std::this_thread::sleep_for(200us);  // a capture's blocks come 100 ms apart
    state.ResumeTiming();
  }
  report_us(state, us);
  b.stop(handle->id());
}
BENCHMARK(BM_PushAudioRunningSession)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// ---- event fan-out ----------------------------------------------------------------------------

// `readers` receivers reading on the runtime plus, when there are any, one that never reads.
struct Receivers {
  std::vector<zc_runtime::TaskHandle> tasks;
  std::optional<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>> stalled;
};

template <class Subscribe>
Receivers listen(zc_runtime::Runtime& rt, int readers, Subscribe subscribe) {
  Receivers r;
  if (readers == 0) return r;
  r.stalled.emplace(subscribe());
  for (int i = 1; i < readers; ++i) {
    r.tasks.push_back(rt.spawn([rx = subscribe()]() mutable -> boost::asio::awaitable<void> {
      for (;;) {
        try {
          benchmark::DoNotOptimize(co_await rx.receive());
        } catch (const zc_runtime::Lagged&) {
        } catch (const zc_runtime::ChannelClosed&) {
          co_return;
        }
      }
    }));
  }
  return r;
}

zc_core::EngineEvent level_event() { return zc_core::events::Level{"01hzyxwvutsrqponmkjhgfedcb", -23.5f, false}; }

void BM_Emit(benchmark::State& state) {
  Bench b;
  auto receivers = listen(b.rt, static_cast<int>(state.range(0)), [&] { return b.engine->subscribe(); });
  for (auto _ : state) b.engine->emit(level_event());
  for (auto& t : receivers.tasks) t.cancel();
}
BENCHMARK(BM_Emit)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_RawBroadcastSend(benchmark::State& state) {
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  rt.start();
  zc_runtime::BroadcastSender<zc_core::EngineEvent> tx(zc_engine::kEventCapacity);
  auto receivers = listen(rt, static_cast<int>(state.range(0)), [&] { return tx.subscribe(); });
  for (auto _ : state) tx.send(level_event());
  for (auto& t : receivers.tasks) t.cancel();
}
BENCHMARK(BM_RawBroadcastSend)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// ---- status reads against a large ledger ------------------------------------------------------

struct Loaded : Bench {
  std::vector<std::shared_ptr<session::SessionHandle>> running;
  explicit Loaded(bool ledger_index) {
    engine->store()->locked([&](zc_store::Connection& c) {
      // 990,000 entries of the last 99 days and 10,000 of today.
      c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
          "INSERT INTO usage_ledger (id, session_id, provider, unit, qty, usd, at) "
          "SELECT printf('u%07d', i), NULL, 'model:m', 'tokens', 100, 0.0001, "
          "CASE WHEN i < 10000 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
          "ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d days', 1 + i % 99)) END "
          "FROM n");
      if (!ledger_index) c.exec("DROP INDEX ul_at");
    });
    for (int i = 0; i < 200; ++i) {
      const auto id = row(16000, 16);
      engine->store()->set_status(id, "stopped", std::nullopt);
    }
    for (int i = 0; i < 16; ++i) running.push_back(record(16000, 16));
  }
  ~Loaded() {
    for (const auto& h : running) stop(h->id());
  }
};

void BM_StatusJson(benchmark::State& state) {
  Loaded b(state.range(0) != 0);
  std::vector<double> us;
  (void)b.engine->over_budget();  // the day's first read, measured by BM_OverBudget
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(zc_core::json::to_compact(b.engine->status()));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p95_us"] = us[us.size() * 95 / 100];
}
BENCHMARK(BM_StatusJson)->ArgName("ledger_index")->Arg(1)->Arg(0)->Iterations(200);

void BM_OverBudget(benchmark::State& state) {
  Loaded b(state.range(0) != 0);
  std::vector<double> us;
  // The day's first read sums the ledger; later ones use the store's running total.
  const auto first = Clock::now();
  benchmark::DoNotOptimize(b.engine->over_budget());
  state.counters["first_read_us"] =
      std::chrono::duration<double, std::micro>(Clock::now() - first).count();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(b.engine->over_budget());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[us.size() * 95 / 100];
}
BENCHMARK(BM_OverBudget)->ArgName("ledger_index")->Arg(1)->Arg(0)->Iterations(200);

void BM_SessionsJson200(benchmark::State& state) {
  Loaded b(true);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto list = b.engine->sessions_json(false);
    benchmark::DoNotOptimize(list);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (list.size() != 200) state.SkipWithError("expected 200 entries");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}
BENCHMARK(BM_SessionsJson200)->Iterations(50)->Unit(benchmark::kMillisecond);

// ---- a long selection as WAV ------------------------------------------------------------------

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_TenMinutesAsWav(benchmark::State& state) {
  Bench b;
  const auto id = b.row(kRate, 24);
  {
    // Written a minute at a time so that making the archive does not raise the memory peak.
    zc_recorder::SegmentWriter writer(b.engine->session_dir(id), 0, 0, {kRate, 24});
    for (int minute = 0; minute < 10; ++minute) {
      std::vector<float> samples;
      for (int i = 0; i < 600; ++i) {
        auto block = block_at(minute * 600 + i);
        samples.insert(samples.end(), block.begin(), block.end());
      }
      for (const auto& s : writer.push(samples))
        b.engine->store()->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                                       static_cast<std::int64_t>(s.bytes), s.sha256);
    }
  }
  b.engine->store()->set_status(id, "stopped", std::nullopt);
  double added_mb = 0, wav_mb = 0;
  for (auto _ : state) {
    const long before = rss_kb();
    auto wav = b.engine->audio_wav_range(id, 0, std::nullopt);
    added_mb = static_cast<double>(peak_rss_kb() - before) / 1024.0;
    wav_mb = static_cast<double>(wav.size()) / (1024.0 * 1024.0);
  }
  state.counters["wav_mb"] = wav_mb;
  state.counters["peak_added_mb"] = added_mb;
  state.counters["peak_over_wav"] = added_mb / wav_mb;
}
BENCHMARK(BM_TenMinutesAsWav)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
