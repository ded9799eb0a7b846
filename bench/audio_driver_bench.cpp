// The plug-in's IO operations as the audio server calls them, each next to
// boost::lockfree::spsc_queue pushing and popping the same bytes:
//   WriteMix, 512 frames x 18 channels (36,864 bytes)       vs queue push + pop of 36,864 bytes
//   ReadInput, ProcessInput with 64 clients, 512 frames       vs queue push + pop of 4,096 bytes
//   GetPropertyData of the client list with 64 clients (and releasing it).
// Latencies are per call: p50_us, p99_9_us and max_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cf/cf.hpp"
#include "halsim/cycle.hpp"
#include "halsim/host.hpp"
#include "zc_audio_driver/devices.hpp"

namespace {

using namespace zc_audio_driver;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kClients = 64;
constexpr std::uint32_t kLastClient = 1000 + kClients - 1;

// One driver for the whole run: 64 Mic clients routed over the nine pairs, the ring filled.
halsim::Host& host() {
  static std::unique_ptr<halsim::Host> h = [] {
    auto host = halsim::Host::load(ZC_AUDIO_BUNDLE, halsim::ClockMode::kManual);
    cf::Dictionary* routes = cf::dictionary_create_mutable(kClients);
    for (std::uint32_t id = 1000; id < 1000 + kClients; ++id) {
      host->add_client(kMicId, {id, std::int32_t(id), "com.example.app" + std::to_string(id)});
      cf::Ref<cf::String> key(cf::string_create(("pid:" + std::to_string(id)).c_str()));
      cf::Ref<cf::Number> pair(cf::number_create(1 + id % 8));
      cf::dictionary_set(routes, cf::as_type(key.get()), cf::as_type(pair.get()));
    }
    cf::Ref<cf::Dictionary> owned(routes);
    host->set_routing(owned.get());
    std::vector<float> mix(kFrames * kFeedChannels, 0.25f);
    for (std::uint64_t c = 0; c < 200; ++c) {
      halsim::feed_cycle(host->driver(), 0,
                         halsim::cycle_info(c, kFrames, 0, double(c * kFrames), 0), mix.data());
    }
    return host;
  }();
  return *h;
}

template <class Op>
void timed_us(benchmark::State& state, Op op) {
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_9_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
}

void BM_WriteMix(benchmark::State& state) {
  const hal::DriverRef d = host().driver();
  std::vector<float> mix(kFrames * kFeedChannels);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = std::sin(0.01f * float(i));
  std::uint64_t c = 200;
  timed_us(state, [&] {
    const auto cycle = halsim::cycle_info(c, kFrames, 0, double(c * kFrames), 0);
    (*d)->do_io_operation(d, kFeedId, kFeedStreamId, 0, hal::kOpWriteMix, kFrames, &cycle,
                          mix.data(), nullptr);
    ++c;
  });
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kFrames * kFeedChannels * 4);
}

void mic_operation(benchmark::State& state, std::uint32_t operation) {
  const hal::DriverRef d = host().driver();
  std::vector<float> main(kFrames * 2), secondary(kFrames * 2);
  // Well inside the readable window of what host() wrote.
  const auto cycle = halsim::cycle_info(0, kFrames, 150.0 * kFrames, 0, 0);
  timed_us(state, [&] {
    (*d)->do_io_operation(d, kMicId, kMicStreamId, kLastClient, operation, kFrames, &cycle,
                          main.data(), secondary.data());
    benchmark::DoNotOptimize(secondary.data());
  });
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kFrames * 8);
}

void BM_ReadInput_64Clients(benchmark::State& state) {
  mic_operation(state, hal::kOpReadInput);
}
void BM_ProcessInput_64Clients(benchmark::State& state) {
  mic_operation(state, hal::kOpProcessInput);
}

// The reference: the same bytes pushed into and popped out of a lock-free SPSC queue.
void BM_SpscQueue(benchmark::State& state) {
  const std::size_t words = std::size_t(state.range(0)) / 8;
  boost::lockfree::spsc_queue<std::uint64_t> queue(words * 2);
  std::vector<std::uint64_t> in(words, 0x3e8000003e800000ull), out(words);
  timed_us(state, [&] {
    queue.push(in.data(), words);
    queue.pop(out.data(), words);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_ClientList_64Clients(benchmark::State& state) {
  const hal::DriverRef d = host().driver();
  const hal::PropertyAddress zccl{kPropClientList, hal::kScopeGlobal, 0};
  timed_us(state, [&] {
    cf::TypeRef list = nullptr;
    std::uint32_t size = 0;
    (*d)->get_property_data(d, kMicId, 0, &zccl, 0, nullptr, 8, &size, &list);
    cf::release(list);
  });
}

BENCHMARK(BM_WriteMix)->Iterations(300000)->UseRealTime();
BENCHMARK(BM_SpscQueue)->Arg(kFrames* kFeedChannels * 4)->Iterations(300000)->UseRealTime();
BENCHMARK(BM_ReadInput_64Clients)->Iterations(300000)->UseRealTime();
BENCHMARK(BM_ProcessInput_64Clients)->Iterations(300000)->UseRealTime();
BENCHMARK(BM_SpscQueue)->Arg(kFrames * 8)->Iterations(300000)->UseRealTime();
BENCHMARK(BM_ClientList_64Clients)->Iterations(20000)->UseRealTime();

}  // namespace
