// The PCM stream's reader on the bridge's audio thread, with its queue full (every chunk
// dropped), beside a bare copy of the same chunk: the reader's cost over the copy it must make.
// And a chunk's way to a WebSocket client of the stream route, beside an in-process listener
// registered on the same route and handed the same chunks.
#include <benchmark/benchmark.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "local_api_route_bench.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_local_api/bridge_routes.hpp"

namespace {

using local_api_bench::Clock;
constexpr std::size_t kChunk = 480;  // 10 ms at 48 kHz

// Sorts the caller's samples in place and needs at least one. With 200,000 samples the median is
// at index 100,000 and the 99.9th percentile at index 199,800.
void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
}

void BM_ReaderFullQueue(benchmark::State& state) {
  auto [sender, receiver] =
      zc_runtime::bounded_queue<zc_local_api::bridge::Chunk>(zc_local_api::bridge::kQueueChunks);
  auto read = zc_local_api::bridge::reader(std::move(sender));
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  // Fills the queue before timing starts. The receiver stays in scope but is never read, so no
  // place frees up and the timed calls all meet a full queue.
  for (std::size_t i = 0; i < zc_local_api::bridge::kQueueChunks; ++i) read(chunk);
  std::vector<double> us;
  for (auto _ : state) {
    // Each call is timed by itself because the rare slow ones matter on an audio thread and a mean
    // would hide them. The bare copy below is clocked in the same way, so the cost of the clock is
    // in both.
    const auto t0 = Clock::now();
    read(chunk);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_ReaderFullQueue)->Iterations(200000);

void BM_BareCopy(benchmark::State& state) {
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::int16_t> copy(chunk.begin(), chunk.end());
    // Keeps the compiler from dropping a copy that nobody reads. The vector is freed after the
    // second clock reading, so its release is not in the sample.
    benchmark::DoNotOptimize(copy.data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_BareCopy)->Iterations(200000);

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  // Has no clock of its own around each call: the result is the library's mean time per frame.
  for (auto _ : state) benchmark::DoNotOptimize(zc_local_api::bridge::encode(7, chunk));
}
BENCHMARK(BM_EncodeFrame);

// A bridge whose listeners get the chunks the benchmark delivers, on its thread, under the
// listener lock as the machine's bridge calls them.
class PacedBridge : public zc_engine::AudioBridge {
 public:
  nlohmann::json status() const override { return nlohmann::json::object(); }
  void set_routes(std::vector<zc_core::config::BridgeRoute>) override {}
  void set_guard_exe(std::filesystem::path) override {}
  // Ids start at 1 and are not reused. The notification lets wait_listeners see the new count.
  std::uint64_t listen_pcm(const std::string&, zc_engine::PcmCallback callback) override {
    std::lock_guard lock(mu_);
    listeners_[++next_] = std::move(callback);
    changed_.notify_all();
    return next_;
  }
  // Takes the lock that deliver holds during its callbacks, so once this returns, the removed
  // listener is neither running nor called again. An unknown id changes nothing.
  void unlisten_pcm(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
    changed_.notify_all();
  }
  void shutdown() override {}
  // Listeners run on the calling thread with the mutex held, so they must return quickly and must
  // not register or remove listeners from inside the callback. The benchmark reuses the chunk's
  // memory, so what a listener needs later it must copy.
  void deliver(std::span<const std::int16_t> chunk) {
    std::lock_guard lock(mu_);
    for (auto& [id, listener] : listeners_) listener(chunk);
  }
  // Waits for exactly n listeners, not for at least n.
  void wait_listeners(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return listeners_.size() == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, zc_engine::PcmCallback> listeners_;
  std::uint64_t next_ = 0;
};

// Hands the engine the same bridge at each start, whatever routes it is given. The bridge is a
// public member so that the benchmark can deliver chunks to it directly.
class PacedLayer : public zc_engine::BridgeLayer {
 public:
  std::shared_ptr<zc_engine::AudioBridge> start(std::vector<zc_core::config::BridgeRoute>,
                                                std::optional<std::string>,
                                                zc_engine::SavedInputCallback) override {
    return bridge;
  }
  nlohmann::json readers() override { return nlohmann::json::array(); }
  std::optional<std::string> default_input_uid() override { return std::nullopt; }
  bool installed() override { return true; }
  std::optional<std::string> installed_version() override { return std::nullopt; }
  std::shared_ptr<PacedBridge> bridge = std::make_shared<PacedBridge>();
};

// Every chunk numbered in its first sample; 10 ms apart, as the bridge hands them out.
constexpr int kPacedChunks = 500;

void BM_PcmChunkToClient_StreamVsInProcess(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto layer = std::make_shared<PacedLayer>();
  zc_engine::EngineOptions options;
  options.bridge = layer;
  local_api_bench::RouteApi api(zc_test::offline_config(), options);
  api.engine->start_bridge();
  zc_core::config::BridgeRoute route;
  route.id = "on";
  route.name = "Room";
  route.enabled = true;
  route.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  api.engine->save_bridge_routes({route});

  // Indexed by chunk number. Each vector is written by one thread alone, and the latencies are
  // computed after both readers have been joined, so no lock is needed.
  std::vector<Clock::time_point> sent(kPacedChunks), streamed(kPacedChunks), listened(kPacedChunks);
  // The in-process listener: the chunk copied to a waiting thread.
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<int> pending;
  // Passes on the chunk's number, its first sample, and wakes the waiting thread, so the time
  // measured includes a thread switch, as it does for the stream's client.
  const auto listener = api.engine->bridge_listen("on", [&](std::span<const std::int16_t> s) {
    {
      std::lock_guard lock(mu);
      pending.push_back(s[0]);
    }
    arrived.notify_one();
  });
  std::thread in_process([&] {
    for (int got = 0; got < kPacedChunks; ++got) {
      std::unique_lock lock(mu);
      // The condition also covers chunks that arrived before the wait began, whose notification
      // would otherwise be missed.
      arrived.wait(lock, [&] { return !pending.empty(); });
      const int i = pending.front();
      pending.pop_front();
      listened[static_cast<std::size_t>(i)] = Clock::now();
    }
  });

  // The stream's client: Beast's blocking WebSocket client with the token as subprotocol.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), api.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  // Must be set before the handshake, since it adds its header to the upgrade request.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(boost::beast::http::field::sec_websocket_protocol,
                "zc.v1, " + api.running.token);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(api.port()), "/v1/bridge/on/pcm");
  // The two listeners are the in-process one and the stream's. Delivery must not start sooner: a
  // chunk sent before the stream listens would never reach the client, which counts to 500 before
  // it ends.
  layer->bridge->wait_listeners(2);
  int gaps = 0;
  std::thread client([&] {
    boost::beast::flat_buffer buffer;
    for (int got = 0; got < kPacedChunks; ++got) {
      // A read appends to the buffer, so without clearing it the bytes looked at below would
      // remain those of the first frame.
      buffer.clear();
      ws.read(buffer);
      const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
      // The samples start at byte 8, low byte first. Chunk 300 arrives as 44 and 1, and 44 + 1 *
      // 256 = 300. Bytes 4 to 7 hold the frame's sequence number in the same order.
      const int i = bytes[8] | (bytes[9] << 8);
      const std::uint32_t seq = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) |
                                (static_cast<std::uint32_t>(bytes[7]) << 24);
      // Sequence number and chunk number both start at 0 and should stay equal; after one lost
      // chunk the later frames can differ too, so this counts mismatched frames, not losses.
      if (seq != static_cast<std::uint32_t>(i)) ++gaps;
      streamed[static_cast<std::size_t>(i)] = Clock::now();
    }
  });

  for (auto _ : state) {
    std::vector<std::int16_t> chunk(480, 0);
    auto next = Clock::now();
    for (int i = 0; i < kPacedChunks; ++i) {
      chunk[0] = static_cast<std::int16_t>(i);
      // Taken before delivery because a reader can have the chunk before deliver returns.
      sent[static_cast<std::size_t>(i)] = Clock::now();
      layer->bridge->deliver(chunk);
      // The deadline moves on by 10 ms from the previous deadline, not from now, so a late wake-up
      // does not shift the chunks after it. The 500 chunks take about 5 s.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    client.join();
    in_process.join();
  }
  // The listener's callback refers to local variables of this function, so it must be removed
  // before they go out of scope.
  api.engine->bridge_unlisten(listener);
  ws.close(websocket::close_code::normal);

  std::vector<double> stream_us, listener_us;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    stream_us.push_back(std::chrono::duration<double, std::micro>(streamed[i] - sent[i]).count());
    listener_us.push_back(std::chrono::duration<double, std::micro>(listened[i] - sent[i]).count());
  }
  std::sort(stream_us.begin(), stream_us.end());
  std::sort(listener_us.begin(), listener_us.end());
  const auto at = [](const std::vector<double>& v, double p) {
    // Picks from sorted values: of 500 samples, 0.5 gives index 250 and 0.99 gives index 495.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
  };
  state.counters["stream_p50_us"] = at(stream_us, 0.5);
  state.counters["stream_p99_us"] = at(stream_us, 0.99);
  state.counters["in_process_p50_us"] = at(listener_us, 0.5);
  state.counters["in_process_p99_us"] = at(listener_us, 0.99);
  state.counters["numbering_gaps"] = gaps;
  api.engine->stop_bridge();
}
// A single iteration is required, since the reader threads are started before the loop and joined
// inside it. Real time is used because the loop mostly sleeps.
BENCHMARK(BM_PcmChunkToClient_StreamVsInProcess)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
