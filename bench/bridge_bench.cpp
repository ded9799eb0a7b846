// The audio bridge: the Feed's IO callback beside a bare memset and two-channel copy, PCM
// delivery per 100 ms block, and against a private sound server a steady supervisor pass with
// 8 routes and 20 players beside `pactl list sink-inputs` + `pactl list sources`, the status, a
// click's way from a player to a recorder of "Harkwell Mic" beside the server's own loopback
// into the Feed, and the time from killing a guarded desktop to the restored default input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "bridge/pcm_tap.hpp"
#include "percentiles.hpp"
#include "pulse_bench.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/manager.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_test/pulse_server.hpp"

// Allocations are counted by replacing operator new for the program; GCC 12 takes the inlined
// pairs of the replacement for mismatched ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace zc_capture_macos;
using namespace std::chrono_literals;
using zc_bench::Clock;
using zc_bench::guarded;
using zc_core::config::BridgeRoute;
namespace fs = std::filesystem;

constexpr std::uint32_t kFrames = 512;

void BM_FeedIo512x18(benchmark::State& state) {
  std::vector<float> in(kFrames * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i % 97) / 97.0f - 0.5f;
  std::vector<float> out(kFrames * 18);
  const AudioBuffer input{2, std::uint32_t(in.size() * 4), in.data()};
  const OutputBuffer output{18, std::uint32_t(out.size() * 4), out.data()};
  std::atomic<std::uint32_t> peak{0};
  const auto before = g_allocations.load();
  for (auto _ : state) {
    bridge::driver::feed_io(std::span(&input, 1), std::span(&output, 1), &peak);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations"] = double(g_allocations.load() - before);
}
BENCHMARK(BM_FeedIo512x18)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_MemsetAndTwoChannelCopy(benchmark::State& state) {
  std::vector<float> in(kFrames * 2, 0.25f);
  std::vector<float> out(kFrames * 18);
  for (auto _ : state) {
    std::memset(out.data(), 0, out.size() * 4);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      out[i * 18] = in[i * 2];
      out[i * 18 + 1] = in[i * 2 + 1];
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MemsetAndTwoChannelCopy)->Repetitions(10)->ReportAggregatesOnly(true);

// One 100 ms block through a PCM tap's delivery to two listeners (s16 at 48 kHz).
void BM_PcmBlockTwoListeners(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  auto registry = std::make_shared<bridge::ListenerRegistry>();
  std::size_t heard = 0;
  for (std::uint64_t id : {1, 2}) {
    registry->listeners.emplace(
        id, std::make_pair(std::string("r1"),
                           [&heard](std::span<const std::int16_t> s) { heard += s.size(); }));
  }
  bridge::PcmDelivery delivery;
  delivery.route_id = "r1";
  delivery.registry = registry;
  std::vector<float> block(rate / 10);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i % 100) / 100.0f;
  for (auto _ : state) delivery.deliver(block, rate);
  state.counters["samples_per_block"] = double(heard) / double(state.iterations()) / 2;
}
BENCHMARK(BM_PcmBlockTwoListeners)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

// ---- against a private sound server ----

zc_test::PulseServer& server() {
  static zc_test::PulseServer s;
  return s;
}

std::shared_ptr<AudioSystem> audio() {
  static const auto a = std::make_shared<PulseAudioSystem>();
  return a;
}

Platform platform(std::shared_ptr<zc_capture_macos::Clock> clock = nullptr) {
  server();
  return Platform{audio(), clock ? std::move(clock) : steady_clock(),
                  std::make_shared<grouping::Sources>(
                      "/proc", std::vector<fs::path>{server().dir() / "applications"}),
                  granted_permission(), static_cast<std::int32_t>(::getpid())};
}

zc_test::Child play(std::vector<std::string> args) {
  server();
  args.insert(args.begin(), {zc_test::PulseServer::player().string(), "--seconds", "3600"});
  return zc_test::Child(args, true);
}

std::vector<std::string> app_ids(const std::vector<pid_t>& pids) {
  const auto give_up = Clock::now() + 20s;
  std::vector<std::string> out;
  while (Clock::now() < give_up) {
    out.clear();
    for (const auto& app : list_apps(platform())) {
      for (pid_t pid : pids) {
        if (app.is_emitting && std::find(app.pids.begin(), app.pids.end(), pid) != app.pids.end())
          out.push_back(app.app_id);
      }
    }
    if (out.size() == pids.size()) return out;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("players not listed");
}

BridgeRoute route(std::string id, std::vector<std::string> apps, bool app_target) {
  BridgeRoute r;
  r.id = id;
  r.name = "Route " + id;
  for (auto& a : apps) r.sources.emplace_back(zc_core::config::BridgeSourceApp{a, a});
  if (app_target) {
    r.targets.emplace_back(zc_core::config::BridgeTargetApp{"org.example.Meet", "Meet", {}});
  } else {
    r.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  }
  return r;
}

struct Steady {
  std::vector<zc_test::Child> players;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<bridge::BridgeManager> manager;
};

Steady& steady() {
  static Steady s = [] {
    Steady st;
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
      st.players.push_back(play({"--latency-ms", "200", "silence"}));
      pids.push_back(st.players.back().pid());
    }
    const auto ids = app_ids(pids);
    std::vector<BridgeRoute> routes;
    for (int r = 0; r < 8; ++r) {
      routes.push_back(route("r" + std::to_string(r),
                             {ids[std::size_t(r) * 2], ids[std::size_t(r) * 2 + 1]}, false));
    }
    st.manager = bridge::BridgeManager::start(platform(st.clock), routes, std::nullopt, nullptr);
    st.clock->settle(1, 10s);
    return st;
  }();
  return s;
}

void BM_SteadyPass8Routes20Players(benchmark::State& state) {
  Steady& s = steady();
  timed(state, [&] {
    if (!s.clock->step(1500ms, 1)) throw std::runtime_error("pass did not end");
  });
  const auto status = s.manager->status();
  double live = 0;
  for (const auto& r : status.routes) live += r.live;
  state.counters["live_routes"] = live;
}
BENCHMARK_CAPTURE(guarded, BM_SteadyPass8Routes20Players, &BM_SteadyPass8Routes20Players)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_PactlSinkInputsAndSources(benchmark::State& state) {
  steady();
  timed(state, [] {
    zc_test::Child({"sh", "-c", "pactl list sink-inputs >/dev/null; pactl list sources >/dev/null"})
        .wait();
  });
}
BENCHMARK_CAPTURE(guarded, BM_PactlSinkInputsAndSources, &BM_PactlSinkInputsAndSources)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_Status8Routes(benchmark::State& state) {
  Steady& s = steady();
  timed(state, [&] { benchmark::DoNotOptimize(s.manager->status()); });
}
BENCHMARK_CAPTURE(guarded, BM_Status8Routes, &BM_Status8Routes)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void install_pair() {
  server();
  const auto root = server().dir() / "driver";
  if (zc_test::Child({"bash", ZC_AUDIO_DEVICE_SCRIPT, "install", "--bundle", ZC_AUDIO_BUNDLE,
                      "--root", root.string(), "--pulse-conf", (root / "pulse.d").string(),
                      "--pipewire-conf", (root / "pipewire.d").string()})
          .wait() != 0) {
    throw std::runtime_error("audio-device install failed");
  }
  ::setenv("HARKWELL_DRIVER_ROOT", root.c_str(), 1);
}

// Clicks every 250 ms from a player with a 20 ms buffer, recorded from "Harkwell Mic": fed by the
// bridge's zero-setup mode (state.range(0) == 0) or by the server's loopback into the Feed.
void BM_ClickToMic(benchmark::State& state) {
  steady().manager->shutdown();
  install_pair();
  const bool loopback = state.range(0) != 0;
  const int clicks = 60;
  for (auto _ : state) {
    auto busy_out = zc_test::Child(
        {"pacat", "--playback", "--raw", "--latency-msec=20", "--device=out", "/dev/zero"});
    auto busy_feed = zc_test::Child({"pacat", "--playback", "--raw", "--latency-msec=20",
                                     "--device=com.harkwell.feed", "/dev/zero"});
    std::vector<std::string> args{"--latency-ms", "20", "--delay-ms", "3000"};
    // The loopback's source: a sink whose channels are named as the Feed's first two, so that
    // the server maps them onto aux0-aux1.
    if (loopback) args.insert(args.end(), {"--device", "ref"});
    args.insert(args.end(), {"clicks", std::to_string(clicks), "250"});
    std::shared_ptr<bridge::BridgeManager> manager;
    std::vector<std::string> modules;
    std::optional<zc_test::Child> busy_ref;
    if (loopback) {
      // Before the player, which plays into "ref" and would find no such sink.
      modules.push_back(server().pactl({"load-module", "module-null-sink", "sink_name=ref",
                                        "channels=2", "channel_map=aux0,aux1", "rate=48000"}));
      busy_ref.emplace(std::vector<std::string>{"pacat", "--playback", "--raw", "--latency-msec=20",
                                                "--device=ref", "/dev/zero"});
      modules.push_back(server().pactl({"load-module", "module-loopback", "source=ref.monitor",
                                        "sink=com.harkwell.feed", "latency_msec=20"}));
    }
    auto player = play(args);
    if (!loopback) {
      const auto id = app_ids({player.pid()}).at(0);
      manager = bridge::BridgeManager::start(platform(), {route("click", {id}, true)}, std::nullopt,
                                             nullptr);
    }
    zc_bench::RawRecorder parec({"parec", "--device=com.harkwell.mic", "--latency-msec=20", "--raw",
                                 "--format=float32le", "--channels=1", "--rate=48000"});
    zc_bench::ClickFinder heard(4800);
    const auto written = zc_bench::clicks_heard(player, clicks, parec, heard);
    if (manager) manager->shutdown();
    busy_ref.reset();
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
      server().pactl({"unload-module", it->substr(0, it->find('\n'))});
    zc_bench::report_latency(state, loopback ? "loopback" : "bridge",
                             zc_bench::match(written, heard.arrivals));
  }
}
BENCHMARK_CAPTURE(guarded, BM_ClickToMic, &BM_ClickToMic)
    ->ArgName("loopback")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A desktop stand-in guarded by itself is killed; time from the kill until the default input is
// "realmic" (the stand-in's start and the reaping of its guard are not timed).
void BM_KillToRestoredDefault(benchmark::State& state) {
  install_pair();
  auto player = play({"--latency-ms", "200", "silence"});
  const auto id = app_ids({player.pid()}).at(0);
  ::setenv("XDG_DATA_HOME", server().dir().c_str(), 1);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    zc_test::Child desktop({ZC_BRIDGE_CRASH_HELPER, id}, true);
    if (desktop.read_line(10s) != "ready") throw std::runtime_error("helper not ready");
    state.ResumeTiming();
    const auto killed = Clock::now();
    ::kill(desktop.pid(), SIGKILL);
    desktop.wait();
    while (bridge::default_input_uid(*audio()) != "realmic") {
      if (Clock::now() - killed > 5s) throw std::runtime_error("default not restored");
      std::this_thread::sleep_for(20ms);  // polling harder would slow the server it waits on
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
    state.PauseTiming();
    // The guard has done its work; the next stand-in starts from a quiet server.
    std::this_thread::sleep_for(200ms);
    state.ResumeTiming();
  }
  report_ms(state, std::move(ms));
}
BENCHMARK_CAPTURE(guarded, BM_KillToRestoredDefault, &BM_KillToRestoredDefault)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
