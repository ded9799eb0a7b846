// Capture against a private sound server, beside the server's own recorder (parec) where one
// exists: CPU per captured 48 kHz stream resampled to 16 kHz, four captures at once, click
// latency from a player with a 20 ms buffer (application and microphone), the time from starting
// the server's player to the first sound, and the listing with 20 players beside
// `pactl list sink-inputs`. Each runs once and reports its figures as counters; ZC_BENCH_SECONDS
// sets the measuring time of the CPU figures (default 30), ZC_BENCH_SERVER the private server
// ("pulseaudio", the default, or "pipewire"; the server's CPU is that of all its processes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "percentiles.hpp"
#include "pulse_bench.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/capture.hpp"
#include "zc_capture_macos/mic.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_test/sound_server.hpp"

namespace {

using namespace zc_capture_macos;
using zc_bench::ClickFinder;
using zc_bench::guarded;
using zc_bench::match;
using zc_bench::RawRecorder;
using zc_bench::report_latency;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

zc_test::SoundServer& server() {
  static const auto s = [] {
    const char* v = std::getenv("ZC_BENCH_SERVER");
    return zc_test::make_sound_server(v && std::string_view(v) == "pipewire"
                                          ? zc_test::ServerKind::pipewire
                                          : zc_test::ServerKind::pulseaudio);
  }();
  return *s;
}

// Stands for the server's processes together in cpu_percent_over.
constexpr pid_t kServer = -1;

Platform platform() {
  static const Platform p{std::make_shared<PulseAudioSystem>(), steady_clock(),
                          std::make_shared<grouping::Sources>(
                              "/proc", std::vector<fs::path>{server().dir() / "applications"}),
                          granted_permission(), static_cast<std::int32_t>(::getpid())};
  return p;
}

double seconds_setting() {
  const char* v = std::getenv("ZC_BENCH_SECONDS");
  return v ? std::max(1.0, std::atof(v)) : 30.0;
}

double own_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a process has used so far (user and system): its threads' run time from the
// scheduler, in nanoseconds (the clock ticks of /proc/PID/stat are 10 ms, as much as a light
// reader uses in seconds).
double cpu_of(pid_t pid) {
  double sum = 0;
  std::error_code error;
  const auto tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) sum += ns / 1e9;
  }
  return sum;
}

// The percent of one core that each process (0: this one, kServer: the server) uses over the next
// `seconds`.
std::vector<double> cpu_percent_over(double seconds, const std::vector<pid_t>& pids) {
  const auto used = [](pid_t pid) {
    if (pid == 0) return own_cpu();
    if (pid != kServer) return cpu_of(pid);
    double sum = 0;
    for (pid_t p : server().server_pids()) sum += cpu_of(p);
    return sum;
  };
  std::vector<double> before;
  for (pid_t pid : pids) before.push_back(used(pid));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<double> out;
  for (std::size_t i = 0; i < pids.size(); ++i)
    out.push_back((used(pids[i]) - before[i]) / seconds * 100);
  return out;
}

// A test player that plays for an hour unless its arguments say otherwise.
zc_test::Child play(std::vector<std::string> args) {
  server();
  args.insert(args.begin(), {zc_test::SoundServer::player().string(), "--seconds", "3600"});
  return zc_test::Child(args, true);
}

std::string app_of(pid_t pid) {
  const auto give_up = Clock::now() + 10s;
  while (Clock::now() < give_up) {
    for (const auto& app : list_apps(platform())) {
      if (app.is_emitting && std::find(app.pids.begin(), app.pids.end(), pid) != app.pids.end()) {
        return app.app_id;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("player not listed");
}

// CPU of one captured stream (48 kHz tone, resampled to 16 kHz) beside parec recording the same
// sink input's monitor with a 20 ms fragment; percent of one core, and what each adds to the
// server's own CPU.
void BM_CaptureCpuBesideParec(benchmark::State& state) {
  const double d = seconds_setting();
  auto player = play({"tone", "1000"});
  const std::string app = app_of(player.pid());
  std::this_thread::sleep_for(3s);
  const pid_t daemon = kServer;
  for (auto _ : state) {
    const double base = cpu_percent_over(d, {daemon})[0];
    std::atomic<std::size_t> samples{0};
    {
      auto capture = capture::AppCapture::start(
          platform(), app, false, 16000, [&](std::span<const float> s) { samples += s.size(); },
          [](const auto&) {});
      std::this_thread::sleep_for(3s);
      const auto cpu = cpu_percent_over(d, {0, daemon});
      state.counters["ours_cpu_pct"] = cpu[0];
      state.counters["ours_server_added_pct"] = cpu[1] - base;
    }
    const auto inputs = server().sink_inputs(player.pid());
    zc_test::Child parec({"sh", "-c",
                          "exec parec --monitor-stream=" + std::to_string(inputs.at(0)) +
                              " --latency-msec=20 --raw --format=float32le --channels=1 "
                              "--rate=48000 > /dev/null"});
    std::this_thread::sleep_for(3s);
    const auto cpu = cpu_percent_over(d, {parec.pid(), daemon});
    state.counters["parec_cpu_pct"] = cpu[0];
    state.counters["parec_server_added_pct"] = cpu[1] - base;
    state.counters["server_base_pct"] = base;
    state.counters["ours_over_parec"] = state.counters["ours_cpu_pct"] / std::max(1e-9, cpu[0]);
    state.counters["samples_per_s"] = static_cast<double>(samples.load()) / (d + 3);
  }
}
BENCHMARK_CAPTURE(guarded, BM_CaptureCpuBesideParec, &BM_CaptureCpuBesideParec)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_FourCapturesAtOnce(benchmark::State& state) {
  const double d = seconds_setting();
  std::vector<zc_test::Child> players;
  std::vector<std::string> apps;
  for (int i = 0; i < 4; ++i) {
    players.push_back(play({"tone", std::to_string(300 + 200 * i)}));
    apps.push_back(app_of(players.back().pid()));
  }
  std::this_thread::sleep_for(3s);
  const pid_t daemon = kServer;
  for (auto _ : state) {
    const double base = cpu_percent_over(d, {daemon})[0];
    std::vector<capture::AppCapture> captures;
    for (const auto& app : apps) {
      captures.push_back(capture::AppCapture::start(
          platform(), app, false, 16000, [](std::span<const float>) {}, [](const auto&) {}));
    }
    std::this_thread::sleep_for(3s);
    const auto cpu = cpu_percent_over(d, {0, daemon});
    state.counters["ours_cpu_pct"] = cpu[0];
    state.counters["per_capture_cpu_pct"] = cpu[0] / 4;
    state.counters["server_added_pct"] = cpu[1] - base;
  }
}
BENCHMARK_CAPTURE(guarded, BM_FourCapturesAtOnce, &BM_FourCapturesAtOnce)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Clicks every 250 ms from a player with a 20 ms buffer, heard by our capture and by parec at
// the same time; latency from the click's write to its arrival.
void click_latency(benchmark::State& state, bool microphone) {
  const int clicks = 80;
  std::vector<std::string> args{"--latency-ms", "20", "--delay-ms", "3000"};
  if (microphone) args.insert(args.end(), {"--device", "micsrc"});
  args.insert(args.end(), {"clicks", std::to_string(clicks), "250"});
  for (auto _ : state) {
    auto player = play(args);
    std::mutex mu;
    ClickFinder ours(1600);
    const auto sink = [&](std::span<const float> s) {
      const auto at = Clock::now();
      std::lock_guard lock(mu);
      for (float v : s) ours.feed(v, at);
    };
    std::optional<capture::AppCapture> app_capture;
    std::optional<mic::MicCapture> mic_capture;
    std::string parec_source;
    if (microphone) {
      mic_capture.emplace(
          mic::MicCapture::start(platform(), "realmic", 16000, sink, [](const auto&) {}));
      parec_source = "--device=realmic";
    } else {
      app_capture.emplace(capture::AppCapture::start(platform(), app_of(player.pid()), false, 16000,
                                                     sink, [](const auto&) {}));
      parec_source = "--monitor-stream=" + std::to_string(server().sink_inputs(player.pid()).at(0));
    }
    RawRecorder parec({"parec", parec_source, "--latency-msec=20", "--raw", "--format=float32le",
                       "--channels=1", "--rate=48000"});
    ClickFinder theirs(4800);
    const auto written = zc_bench::clicks_heard(player, clicks, parec, theirs);
    std::lock_guard lock(mu);
    report_latency(state, "ours", match(written, ours.arrivals));
    report_latency(state, "parec", match(written, theirs.arrivals));
  }
}
void BM_ClickLatencyApp(benchmark::State& state) {
  click_latency(state, false);
}
void BM_ClickLatencyMicrophone(benchmark::State& state) {
  click_latency(state, true);
}
BENCHMARK_CAPTURE(guarded, BM_ClickLatencyApp, &BM_ClickLatencyApp)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(guarded, BM_ClickLatencyMicrophone, &BM_ClickLatencyMicrophone)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// From starting the server's own player (a renamed copy, default buffer) on a tone file to the
// first sound: in our capture (attached as soon as the player is listed) and in parec recording
// the sink's monitor with its default buffer.
void BM_PaplayStartToFirstSound(benchmark::State& state) {
  const fs::path dir = server().dir();
  const fs::path tone = dir / "tone.wav", player = dir / "tone-player";
  if (!fs::exists(player)) {
    zc_test::Child(
        {"sox", "-n", "-r", "48000", "-c", "1", tone.string(), "synth", "3", "sine", "1000"})
        .wait();
    fs::copy_file("/usr/bin/pacat", player);
  }
  std::vector<double> ours_s, parec_s;
  for (auto _ : state) {
    for (int trial = 0; trial < 5; ++trial) {
      std::this_thread::sleep_for(3s);  // the sink is idle again
      RawRecorder parec({"parec", "--device=out.monitor", "--raw", "--format=float32le",
                         "--channels=1", "--rate=48000"});
      std::this_thread::sleep_for(500ms);
      std::atomic<bool> heard{false};
      std::optional<Clock::time_point> ours_at;
      const auto started = Clock::now();
      zc_test::Child paplay({player.string(), "--playback", "--file-format=wav", tone.string()});
      std::thread reader([&] {
        std::optional<Clock::time_point> first;
        while (!first && Clock::now() - started < 10s) {
          parec.read(50ms, [&](float v, Clock::time_point at) {
            if (!first && std::fabs(v) > 0.05f) first = at;
          });
        }
        if (first) parec_s.push_back(std::chrono::duration<double>(*first - started).count());
      });
      std::mutex mu;
      auto capture = capture::AppCapture::start(
          platform(), app_of(paplay.pid()), false, 16000,
          [&](std::span<const float> s) {
            std::lock_guard lock(mu);
            for (float v : s) {
              if (!ours_at && std::fabs(v) > 0.05f) ours_at = Clock::now();
            }
          },
          [](const auto&) {});
      reader.join();
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lock(mu);
          if (ours_at) break;
        }
        std::this_thread::sleep_for(50ms);
      }
      std::lock_guard lock(mu);
      if (ours_at) ours_s.push_back(std::chrono::duration<double>(*ours_at - started).count());
    }
  }
  for (auto [name, v] : {std::pair{"ours", &ours_s}, std::pair{"parec", &parec_s}}) {
    if (v->empty()) continue;
    std::sort(v->begin(), v->end());
    state.counters[std::string(name) + "_min_s"] = v->front();
    state.counters[std::string(name) + "_median_s"] = (*v)[v->size() / 2];
    state.counters[std::string(name) + "_max_s"] = v->back();
  }
}
BENCHMARK_CAPTURE(guarded, BM_PaplayStartToFirstSound, &BM_PaplayStartToFirstSound)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Twenty players, each its own process; the listing beside pactl listing the sink inputs.
std::vector<zc_test::Child>& twenty_players() {
  static std::vector<zc_test::Child> players = [] {
    std::vector<zc_test::Child> v;
    for (int i = 0; i < 20; ++i) v.push_back(play({"--latency-ms", "200", "silence"}));
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      std::size_t emitting = 0;
      for (const auto& app : list_apps(platform())) emitting += app.is_emitting ? 1 : 0;
      if (emitting >= 20) break;
      std::this_thread::sleep_for(100ms);
    }
    return v;
  }();
  return players;
}

void BM_ListApps20Players(benchmark::State& state) {
  twenty_players();
  std::size_t listed = 0;
  timed(state, [&] { listed = list_apps(platform()).size(); });
  state.counters["apps"] = static_cast<double>(listed);
}
BENCHMARK_CAPTURE(guarded, BM_ListApps20Players, &BM_ListApps20Players)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_PactlListSinkInputs20Players(benchmark::State& state) {
  twenty_players();
  timed(state, [] { zc_test::Child({"sh", "-c", "pactl list sink-inputs > /dev/null"}).wait(); });
}
BENCHMARK_CAPTURE(guarded, BM_PactlListSinkInputs20Players, &BM_PactlListSinkInputs20Players)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace
