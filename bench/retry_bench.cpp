// Transcription retry, each figure beside what it is built on:
//  - every 15 s range of a one-hour 48 kHz 24-bit archive read back, transcribed (FakeAsr) and
//    stored, beside `flac -d` decoding the same archive once (counter flac_d_s and the ratio);
//  - one unforced pass over 50,000 failure rows of 1,000 finished recordings (each already under
//    retry, so the pass reads, selects and groups but starts nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "zc_asr/adapter.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Clock = std::chrono::steady_clock;
using zc_engine::Engine;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kRangeMs = 15000;
constexpr std::int64_t kHourMs = 3600 * 1000;

zc_core::config::Config fake_config() {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.local_asr.online = true;
  c.asr.transport.archive_retry_secs = 3600;
  return c;
}

// An engine over FakeAsr in a temporary data folder.
struct Bench {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-retry-bench"};
  std::shared_ptr<Engine> engine;

  Bench() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = Engine::start_configured(rt.executor(), dir.path() / "data", fake_config(),
                                      std::make_shared<zc_asr::FakeAsr>(), nullptr, std::nullopt,
                                      std::move(options));
    // Set-up writes tens of thousands of rows; a flush after each is not what is measured.
    engine->store()->locked(
        [](zc_store::Connection& conn) { conn.exec("PRAGMA synchronous = OFF"); });
  }
  // The runtime stops first, as in the program: the engine's scheduler then ends without waiting.
  ~Bench() {
    rt.stop();
    zc_engine::end_engine(engine);
  }

  // A finished recording row.
  std::string finished_recording() {
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench recording", {}, {}, {}, {}});
    const auto id = store.begin_context_session(
        source, "live", kRate, 24, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
        std::nullopt);
    store.set_status(id, "stopped", std::nullopt);
    return id;
  }
};

// Runs `write` inside one transaction of the store's connection, so that its single-row writes
// are not each a transaction of their own. `write` may call the store's single-statement writers.
template <class Fn>
void in_one_transaction(zc_store::Store& store, Fn&& write) {
  store.locked([](zc_store::Connection& conn) { conn.exec("BEGIN IMMEDIATE"); });
  try {
    write();
  } catch (...) {
    store.locked([](zc_store::Connection& conn) { conn.exec("ROLLBACK"); });
    throw;
  }
  // The reads measured find the rows in the database file, as after the store's own checkpoints.
  store.locked([](zc_store::Connection& conn) {
    conn.exec("COMMIT");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
}

// A minute of speech with pauses at 48 kHz.
std::vector<float> minute_of_speech() {
  const auto voice = zc_test::speech(
      "The quarterly numbers are in. Revenue grew by twelve percent, and the team shipped the "
      "new recorder on time.",
      kRate);
  std::vector<float> out(static_cast<std::size_t>(kRate) * 60, 0.0f);
  const std::size_t period = voice.size() + kRate;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t k = i % period;
    out[i] = k < voice.size() ? 0.8f * voice[k] : 0.0f;
  }
  return out;
}

void BM_RecoverHourFromArchive(benchmark::State& state) {
  Bench b;
  const auto id = b.finished_recording();
  std::vector<zc_recorder::SegmentInfo> written;
  {
    zc_recorder::SegmentWriter writer(b.engine->session_dir(id), 0, 0, {kRate, 24});
    const auto minute = minute_of_speech();
    for (int m = 0; m < 60; ++m)
      for (auto& s : writer.push(minute)) written.push_back(std::move(s));
    if (auto last = writer.finish()) written.push_back(*last);
  }
  for (const auto& s : written)
    b.engine->store()->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                                   static_cast<std::int64_t>(s.bytes), s.sha256);

  std::string command = "flac -d -s -c";
  for (const auto& s : written) command += " '" + s.path + "'";
  command += " > /dev/null";
  const auto flac_began = Clock::now();
  if (std::system(command.c_str()) != 0) state.SkipWithError("flac -d failed");
  const double flac_s = std::chrono::duration<double>(Clock::now() - flac_began).count();

  double retry_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    in_one_transaction(*b.engine->store(), [&] {
      for (std::int64_t at = 0; at < kHourMs; at += kRangeMs)
        b.engine->store()->add_asr_failure(id, at, at + kRangeMs, "backfill", "HTTP 503");
    });
    auto entries = b.engine->store()->archived_asr_failures(id);
    state.ResumeTiming();
    const auto began = Clock::now();
    b.rt.block_on(zc_engine::retry::retry_session(std::move(entries), b.engine, id));
    retry_s += std::chrono::duration<double>(Clock::now() - began).count();
    if (!b.engine->store()->archived_asr_failures(id).empty())
      state.SkipWithError("ranges left in the failure queue");
  }
  const double per_run = retry_s / static_cast<double>(state.iterations());
  state.counters["ranges"] = static_cast<double>(kHourMs / kRangeMs);
  state.counters["flac_d_s"] = flac_s;
  state.counters["x_flac_d"] = per_run / flac_s;
}
BENCHMARK(BM_RecoverHourFromArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PassOverLargeFailureQueue(benchmark::State& state) {
  Bench b;
  auto& store = *b.engine->store();
  std::vector<std::string> ids;
  for (int r = 0; r < 1000; ++r) {
    ids.push_back(b.finished_recording());
    store.add_segment(ids.back(), 0, 0, kHourMs, "/nonexistent/000000.flac", 1,
                      std::string(64, '0'));
  }
  in_one_transaction(store, [&] {
    for (const auto& id : ids) {
      for (int k = 0; k < 50; ++k)
        store.add_asr_failure(id, k * kRangeMs, (k + 1) * kRangeMs, "live", "HTTP 503");
      b.engine->retrying().try_add(id);
    }
  });
  for (auto _ : state) zc_engine::retry::run_pass_opts(b.engine, std::nullopt, false);
  state.counters["rows"] = 50000;
}
BENCHMARK(BM_PassOverLargeFailureQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
