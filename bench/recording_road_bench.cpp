// A recording's road, each figure beside what it is built on:
//  - one hour of 48 kHz 24-bit speech through the in-process capture, the session, the archive,
//    the live chunker, the scheduler (FakeAsr) and the transcript store, beside the bare path
//    (resample, chunk, archive) of the same hour on one thread;
//  - sixteen recordings at real-time pace against a loopback peer answering in 50 ms: dropped
//    audio, backpressure gaps, archive lengths, the scheduler's queue depth, the engine's CPU and
//    the latency from the end of a chunk's audio to its transcript event;
//  - the memory that finishing a two-hour after-mode recording adds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "zc_audio/resampler.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"
#include "zc_vad/chunker.hpp"

#include "wait_until.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zc_engine::Engine;

constexpr std::uint32_t kRate = 48000;
constexpr const char* kScript =
    "The quarterly numbers are in. Revenue grew by twelve percent, and the team shipped the new "
    "recorder on time. Next we look at the archive format and the retry queue.";

// A minute of speech at `rate` with sentence pauses and a faint noise floor.
const std::vector<float>& minute_of_speech(std::uint32_t rate) {
  static std::mutex mu;
  static std::map<std::uint32_t, std::vector<float>> cache;
  std::lock_guard lock(mu);
  auto& out = cache[rate];
  if (out.empty()) {
    const auto voice = zc_test::speech(kScript, rate);
    const auto noise = zc_test::synth(60, {"pinknoise"}, rate, -60);
    out.assign(static_cast<std::size_t>(rate) * 60, 0.0f);
    const std::size_t period = voice.size() + rate;  // a second of pause after the script
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t k = i % period;
      out[i] = (k < voice.size() ? 0.8f * voice[k] : 0.0f) + (i < noise.size() ? noise[i] : 0.0f);
    }
  }
  return out;
}

// Seconds of CPU the named threads of this process have used ("zc-rt-", "zc-rec-").
double engine_cpu_seconds() {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm_file(base + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm.rfind("zc-rt-", 0) != 0 && comm.rfind("zc-rec-", 0) != 0) continue;
    std::ifstream stat_file(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  closedir(dir);
  return total;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A /proc/self/status value in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

zc_core::config::Config fake_config() {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.local_asr.online = true;
  return c;
}

zc_engine::StartOptions app_start(const std::string& app, zc_core::SummaryMode mode,
                                  zc_core::RecordingFormat format) {
  zc_engine::StartOptions o;
  o.source = zc_core::MacApp{app};
  o.summary_mode = mode;
  o.format = format;
  o.auto_stop = zc_core::config::AutoStop{0, 0};
  return o;
}

struct Road {
  static inline const bool quiet = [] {
    zc_runtime::set_log_levels("warn");
    return true;
  }();
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-road-bench"};
  std::shared_ptr<zc_test::InProcessCapture> capture;
  std::shared_ptr<Engine> engine;

  Road(double speed, zc_core::config::Config config, zc_asr::AsrAdapterPtr asr) {
    rt.start();
    capture = zc_test::InProcessCapture::create(speed);
    zc_engine::EngineOptions options;
    options.capture = capture;
    engine = Engine::start_configured(rt.executor(), dir.path() / "data", std::move(config),
                                      std::move(asr), nullptr, std::nullopt, options);
  }
  ~Road() {
    rt.stop();
    zc_engine::end_engine(engine);
  }
  std::string start(const std::string& app, zc_core::SummaryMode mode,
                    zc_core::RecordingFormat format) {
    capture->add_app({app, std::nullopt, app, std::nullopt, {}, {}, true, false});
    return engine->start_session_opts(app_start(app, mode, format)).row.id;
  }
  void stop(const std::string& id) {
    engine->stop_session(id, "user");
    // Finishing two hours in after mode transcribes them all: the cap leaves room for that.
    wait_until([&] { return !engine->is_active(id); }, 900s, "recording " + id + " to finish");
  }
  std::int64_t archived_ms(const std::string& id) { return engine->store()->session(id)->audio_ms; }
};

// Plays `minutes` of speech into the application as fast as the recording takes it, never more
// than 70 s ahead of its indexed archive (as a capture at real time is): one core shared by
// player, session and encoder would otherwise pile thousands of blocks up for the encoder.
void play_minutes(Road& road, const std::string& app, const std::string& id, int minutes,
                  std::uint32_t rate) {
  const auto& minute = minute_of_speech(rate);
  for (int m = 0; m < minutes; ++m) {
    road.capture->play(app, minute, rate);
    if (!road.capture->wait_played(app, 600s))
      throw std::runtime_error("minute " + std::to_string(m + 1) + " was not played within 600 s");
    wait_until([&] { return (m + 1) * 60000 - road.archived_ms(id) <= 70000; }, 120s,
               "the archive of " + id + " to come within 70 s of minute " + std::to_string(m + 1));
  }
}

// ---- one hour, one core -------------------------------------------------------------------------

void BM_Road_HourWholePath(benchmark::State& state) {
  (void)minute_of_speech(kRate);
  double cpu = 0;
  double events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Road road(0, fake_config(), std::make_shared<zc_asr::FakeAsr>());
    state.ResumeTiming();
    const double cpu0 = process_cpu_seconds();
    const auto id = road.start("player.app", zc_core::SummaryMode::kLive, {kRate, 24});
    auto handle = road.engine->handle(id);
    play_minutes(road, "player.app", id, 60, kRate);
    const auto dropped = handle->dropped_samples();
    road.stop(id);
    cpu += process_cpu_seconds() - cpu0;
    events += static_cast<double>(road.engine->store()->transcript(id).size());
    if (road.archived_ms(id) < 3600000 - 100 || dropped > 0)
      state.SkipWithError("the archive is not one hour long");
  }
  const double audio = 3600.0 * static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
  state.counters["x_realtime_cpu"] = audio / cpu;
  state.counters["transcript_events"] = events / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Road_HourWholePath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same hour on one thread: resample to 16 kHz, chunk, archive.
void BM_Road_HourBarePath(benchmark::State& state) {
  const auto& minute = minute_of_speech(kRate);
  const std::size_t block = kRate / 10;
  std::size_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zc_test::TempDir dir("zc-road-bare");
    state.ResumeTiming();
    zc_audio::StreamResampler resampler(kRate);
    zc_vad::Chunker chunker(zc_core::config::VadConfig{});
    zc_recorder::SegmentWriter archive(dir.path() / "archive", 0, 0, {kRate, 24});
    for (int m = 0; m < 60; ++m) {
      for (std::size_t at = 0; at + block <= minute.size(); at += block) {
        const auto b = std::span(minute).subspan(at, block);
        archive.push(b);
        chunks += chunker.push(resampler.push(b)).size();
      }
    }
    (void)archive.finish();
    chunks += chunker.finish().has_value();
  }
  benchmark::DoNotOptimize(chunks);
  state.counters["x_realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Road_HourBarePath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- sixteen recordings at real-time pace -------------------------------------------------------

std::vector<zc_test::ScriptLine> peer_script() {
  const auto voice = zc_test::speech(kScript, 16000);
  return {{kScript, static_cast<std::int64_t>(voice.size() / 16)}};
}

void BM_Road_SixteenAtRealTime(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  const int minutes = (seconds + 59) / 60;
  constexpr int kRecordings = 16;
  (void)minute_of_speech(kRate);
  for (auto _ : state) {
    zc_test::TranscriptionPeer peer(peer_script());
    peer.set_delay(50ms);
    auto config = fake_config();
    config.service.mode = "custom";
    config.asr.protocol = "local";
    config.asr.provider = "peer";
    config.asr.model = "script";
    config.asr.base_url = peer.base_url();
    config.asr.transport.request_retries_secs = {};
    Road road(1.0, config, nullptr);
    auto receiver = road.engine->subscribe();

    std::vector<std::string> ids;
    for (int r = 0; r < kRecordings; ++r)
      ids.push_back(road.start("app" + std::to_string(r), zc_core::SummaryMode::kLive, {kRate, 24}));
    const auto t0 = Clock::now();

    // Latency: from the wall time the chunk's audio ended to its transcript event.
    std::vector<double> latency_ms;
    std::atomic<bool> done{false};
    std::mutex lat_mu;
    auto watcher = road.rt.spawn([&]() -> boost::asio::awaitable<void> {
      while (!done.load()) {
        std::optional<zc_core::EngineEvent> event;
        try {
          event.emplace(co_await receiver.receive());
        } catch (const zc_runtime::Lagged&) {
          continue;  // a few events missed; the next ones still count
        }
        if (const auto* t = std::get_if<zc_core::events::Transcript>(&*event)) {
          const double now_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lock(lat_mu);
          latency_ms.push_back(now_ms - static_cast<double>(t->event.end_ms));
        }
      }
    });

    const double cpu0 = engine_cpu_seconds();
    std::size_t max_depth = 0;
    for (int m = 0; m < minutes; ++m) {
      const int length = std::min(60, seconds - m * 60);
      const auto& minute = minute_of_speech(kRate);
      const std::vector<float> piece(minute.begin(), minute.begin() + static_cast<std::ptrdiff_t>(length) * kRate);
      for (int r = 0; r < kRecordings; ++r) road.capture->play("app" + std::to_string(r), piece, kRate);
      const auto until = t0 + std::chrono::seconds(m * 60 + length);
      while (Clock::now() < until) {
        for (const auto& id : ids) max_depth = std::max(max_depth, road.engine->scheduler()->pending(id));
        std::this_thread::sleep_for(100ms);
      }
    }
    for (int r = 0; r < kRecordings; ++r) {
      if (!road.capture->wait_played("app" + std::to_string(r), 60s))
        throw std::runtime_error("app" + std::to_string(r) + " did not finish playing within 60 s");
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = engine_cpu_seconds() - cpu0;

    double dropped = 0, gaps = 0, worst_length_error_ms = 0;
    std::vector<std::shared_ptr<zc_engine::session::SessionHandle>> handles;
    for (const auto& id : ids) {
      auto h = road.engine->handle(id);
      dropped += static_cast<double>(h->dropped_samples());
    }
    for (const auto& id : ids) road.stop(id);
    for (const auto& id : ids) {
      for (const auto& g : road.engine->store()->gaps(id)) gaps += g.cause == "backpressure";
      worst_length_error_ms = std::max(
          worst_length_error_ms,
          std::fabs(static_cast<double>(road.archived_ms(id)) - seconds * 1000.0));
    }
    done = true;
    road.engine->emit(zc_core::events::Backlog{"", 0});  // wakes the watcher
    wait_until([&] { return watcher.finished(); }, 30s, "the transcript watcher to end");

    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) {
      return latency_ms.empty() ? 0.0
                                : latency_ms[std::min(latency_ms.size() - 1,
                                                      static_cast<std::size_t>(p * static_cast<double>(latency_ms.size())))];
    };
    state.counters["dropped_samples"] = dropped;
    state.counters["backpressure_gaps"] = gaps;
    state.counters["archive_error_ms"] = worst_length_error_ms;
    state.counters["max_queue_depth"] = static_cast<double>(max_depth);
    state.counters["engine_cores"] = cpu / wall;
    state.counters["latency_p50_ms"] = pct(0.50);
    state.counters["latency_p99_ms"] = pct(0.99);
    state.counters["transcripts"] = static_cast<double>(latency_ms.size());
    state.counters["peer_answers"] = static_cast<double>(peer.answered());
  }
}
BENCHMARK(BM_Road_SixteenAtRealTime)->Arg(600)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- finishing a two-hour after-mode recording --------------------------------------------------

void BM_Road_FinishTwoHoursAfter(benchmark::State& state) {
  constexpr std::uint32_t kMicRate = 16000;
  (void)minute_of_speech(kMicRate);
  for (auto _ : state) {
    state.PauseTiming();
    Road road(0, fake_config(), std::make_shared<zc_asr::FakeAsr>());
    const auto id = road.start("player.app", zc_core::SummaryMode::kAfter, {kMicRate, 16});
    play_minutes(road, "player.app", id, 120, kMicRate);
    const double rss_before = status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    state.ResumeTiming();
    road.stop(id);
    state.PauseTiming();
    state.counters["added_peak_mib"] = status_mib("VmHWM") - rss_before;
    state.counters["transcript_events"] =
        static_cast<double>(road.engine->store()->transcript(id).size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Road_FinishTwoHoursAfter)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
