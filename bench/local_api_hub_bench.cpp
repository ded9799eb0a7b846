// The browser source hub beside its references, in one run:
//  - 4,000 frames of 1,600 samples through the ingest channel as fast as pacing allows, the
//    server's time per frame (probe) beside ingest_tab_frame called directly, and the most frames
//    in any one-second window;
//  - 16 ingest channels at real time for 60 s through the engine: "backpressure" gaps and the
//    spacing of the acknowledgements;
//  - a 1,000-tab snapshot (about 250 KB) read and registered; list() of 16 x 1,000 tabs beside
//    copying the same records;
//  - control() to the extension's socket: queued until the client has read it.
// Run on two cores: taskset -c 4,5 bench_local_api_hub.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_api_bench.hpp"
#include "wait_until.hpp"
#include "zc_local_api/browser_channel.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_runtime/log.hpp"
#include "zc_store/store.hpp"

namespace {

using namespace local_api_bench;
using namespace std::chrono_literals;
namespace hub = zc_local_api::browser_sources;

// A blocking WebSocket client over a plain socket: masked frames out (mask 0), frames in.
class RawWs {
 public:
  RawWs(std::uint16_t port, const std::string& path, const std::string& token)
      : fd_(connect_loopback(port)) {
    // The token travels as a second entry in the subprotocol list, beside zc.v1, and not in an
    // Authorization header.
    send_all(fd_, "GET " + path + " HTTP/1.1\r\n" + host_line(port) +
                      "Upgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: zc.v1, " +
                      token + "\r\n\r\n");
    for (;;) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The status code starts at offset 9, right after "HTTP/1.1 ".
        if (buf_.compare(9, 3, "101") != 0) throw std::runtime_error("upgrade refused");
        // Only the head is dropped. The server's first frames may have come in the same recv, and
        // read() takes them from buf_.
        buf_.erase(0, end + 4);
        break;
      }
      fill();
    }
  }
  ~RawWs() { ::close(fd_); }
  // Ends the connection but keeps the descriptor, so a thread blocked in read() gets an exception
  // and can be joined before the destructor closes the socket.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Sends each message as one final frame: opcode 1 for text, 2 for binary. It doesn't touch buf_,
  // so one thread may send while another is in read().
  void send(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      // The high bit says that a mask follows, which the protocol demands of clients. The low
      // seven bits hold the length, or 126 or 127 when a longer length field comes next.
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      // The length goes out high byte first: a 3,220-byte payload gives 0x0c, 0x94.
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame += payload;
    send_all(fd_, frame);
  }
  // The next data message's payload; throws when the connection ends.
  std::string read() {
    for (;;) {
      while (buf_.size() < 2) fill();
      const auto op = static_cast<std::uint8_t>(buf_[0]) & 0x0f;
      // Frames from a server carry no mask, so the payload follows directly after the length.
      std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        while (buf_.size() < 4) fill();
        // High byte first again: 0x01, 0x2c is 300.
        len = (static_cast<std::uint8_t>(buf_[2]) << 8) | static_cast<std::uint8_t>(buf_[3]);
        head = 4;
      }
      while (buf_.size() < head + len) fill();
      std::string payload = buf_.substr(head, len);
      // Exactly one frame is removed; anything after it stays for the next call.
      buf_.erase(0, head + len);
      // Control frames, such as pings, are consumed without an answer and the loop goes on to the
      // next frame.
      if (op == 1 || op == 2) return payload;
    }
  }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both a closed connection and a failed recv throw. The reading threads of the benchmarks rely
    // on this to leave their endless loops.
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// Builds one binary ingest frame: a 20-byte head with the tag at 0, the sequence number at 4, the
// wall time at 8 and the sample count at 16, then the samples. Bytes 18 and 19 stay zero. Numbers
// are copied in the machine's own byte order. 1,600 samples make 20 + 3,200 = 3,220 bytes.
std::string zca1(std::uint32_t seq, double wall, const std::vector<std::int16_t>& samples) {
  std::string f(20 + 2 * samples.size(), '\0');
  std::memcpy(f.data(), "ZCA1", 4);
  std::memcpy(f.data() + 4, &seq, 4);
  std::memcpy(f.data() + 8, &wall, 8);
  // The count field has 16 bits, so a frame must not hold more than 65,535 samples.
  const auto n = static_cast<std::uint16_t>(samples.size());
  std::memcpy(f.data() + 16, &n, 2);
  std::memcpy(f.data() + 20, samples.data(), 2 * samples.size());
  return f;
}

std::vector<std::int16_t> tone_frame() {
  // 1,600 samples at 16,000 per second are 100 ms. The 1,000 Hz tone completes exactly 100 cycles
  // in them, so the same frame sent again and again joins up without a jump.
  std::vector<std::int16_t> frame(1600);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
  return frame;
}

// Milliseconds since the Unix epoch with their fraction, from the system clock. Durations are
// measured with Clock instead, because the system clock can be set while a run is going on.
double wall_now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The engine and the API with the probe, and tab recordings started over POST "/v1/sessions".
struct HubFixture {
  HubFixture()
      : rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        dir("zc-bench-hub") {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, std::move(options));
    zc_local_api::ApiOptions api;
    // The callback can run on a runtime thread while the benchmark thread looks at probes, hence
    // the lock. It holds this, so the fixture must outlive the server.
    api.ingest_probe = [this](zc_local_api::Instant at, std::chrono::nanoseconds took) {
      std::lock_guard lock(mu);
      probes.emplace_back(at, took);
    };
    running = rt.block_on(zc_local_api::serve(engine, 0, std::move(api)));
  }
  // The server is cancelled first and the engine ended last. Emptying running in between releases
  // what it holds before the engine is ended.
  ~HubFixture() {
    running.server_task.cancel();
    rt.stop();
    running = {};
    zc_engine::end_engine(engine);
  }
  std::string start_tab(int tab) {
    const int fd = connect_loopback(running.address.port());
    const std::string body = R"({"source":{"kind":"chromium_tab","tab_id":)" +
                             std::to_string(tab) + R"(,"browser":"org.chromium.chromium"}})";
    // "Connection: close" lets the loop below take the end of the connection as the end of the
    // answer, without parsing a length.
    send_all(fd, "POST /v1/sessions HTTP/1.1\r\n" + host_line(running.address.port()) +
                     "Authorization: Bearer " + running.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string answer;
    char chunk[16384];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
    ::close(fd);
    const auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    // An answer without a session id has no string here, so the conversion throws and the
    // benchmark doesn't go on with an empty id.
    return json["session"]["id"];
  }

  zc_runtime::Runtime rt;
  zc_test::TempDir dir;
  std::shared_ptr<zc_engine::Engine> engine;
  zc_local_api::Running running;
  std::mutex mu;
  std::vector<std::pair<zc_local_api::Instant, std::chrono::nanoseconds>> probes;
};

void BM_IngestFourThousandFrames(benchmark::State& state) {
  for (auto _ : state) {
    HubFixture f;
    const auto id = f.start_tab(1);
    const auto frame = tone_frame();
    RawWs ws(f.running.address.port(), "/v1/ingest/" + id, f.running.token);
    // Reads and discards what the server sends, so that its messages don't pile up in the socket.
    // The thread ends when the shutdown below makes read() throw.
    std::thread drain([&] {
      try {
        for (;;) (void)ws.read();
      } catch (const std::exception&) {
      }
    });
    const std::size_t kFrames = 4000;
    // No sleep between frames: when the server takes them more slowly, the socket buffers fill up
    // and the blocking send waits. The 4,000 frames hold 400 s of audio.
    for (std::uint32_t seq = 0; seq < kFrames; ++seq) ws.send(2, zca1(seq, wall_now(), frame));
    auto all_taken = [&] {
      std::lock_guard lock(f.mu);
      return f.probes.size() >= kFrames;
    };
    // The connection must stay up until the last frame is probed; a shutdown right after sending
    // could cut off frames still on their way.
    wait_until(all_taken, 120s, "the engine to take all 4000 frames", 5ms);
    ws.shutdown();
    drain.join();
    std::vector<double> us;
    std::vector<zc_local_api::Instant> at;
    for (const auto& [when, took] : f.probes) {
      us.push_back(std::chrono::duration<double, std::micro>(took).count());
      at.push_back(when);
    }
    // Both window counts below walk forward through the instants and need them in ascending order.
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    // For each frame b, a moves up until less than a second lies between them, and the frames from
    // a to b are counted. With instants 0, 0.4, 0.9 and 1.2 s, the last frame moves a to 0.4 and
    // counts 3.
    for (std::size_t a = 0, b = 0; b < at.size(); ++b) {
      while (at[b] - at[a] >= 1s) ++a;
      most = std::max(most, b - a + 1);
    }
    state.counters["server_p50_us"] = percentile(us, 0.5);
    state.counters["server_p99_us"] = percentile(us, 0.99);
    // Sliding one-second windows, and the channel's own pacing windows replayed from the probe's
    // instants: a window starts with the first frame a second after the previous window's start.
    // The probe reads the clock after the engine's call, the channel before it, so the replay
    // allows a millisecond for that difference.
    std::size_t most_paced = 0;
    for (std::size_t i = 0, start = 0; i < at.size(); ++i) {
      // Here the window jumps to the current frame instead of sliding: with the same four
      // instants, the frame at 1.2 s opens a new window and counts 1.
      if (at[i] - at[start] >= 999ms) start = i;
      most_paced = std::max(most_paced, i - start + 1);
    }
    state.counters["max_frames_sliding_1s"] = static_cast<double>(most);
    state.counters["max_frames_pacing_window"] = static_cast<double>(most_paced);
    state.counters["seconds"] =
        std::chrono::duration<double>(at.back() - at.front()).count();

    // The reference: the engine's call alone, on a second tab recording.
    const auto direct_id = f.start_tab(2);
    std::vector<double> direct;
    for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(f.engine->ingest_tab_frame(direct_id, seq, frame, wall_now()));
      direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // The pause comes after the sample is recorded and before the next t0, so it isn't part of
      // any measured call.
      if (seq % 400 == 399) std::this_thread::sleep_for(20ms);  // let the session take its audio
    }
    state.counters["direct_p50_us"] = percentile(direct, 0.5);
    state.counters["direct_p99_us"] = percentile(direct, 0.99);
  }
}
BENCHMARK(BM_IngestFourThousandFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SixteenRealTimeChannels(benchmark::State& state) {
  for (auto _ : state) {
    HubFixture f;
    const int kChannels = 16;
    const int kFrames = 600;  // 60 s
    std::vector<std::string> ids;
    for (int i = 0; i < kChannels; ++i) ids.push_back(f.start_tab(10 + i));
    std::mutex mu;
    std::vector<double> gaps_s;
    std::vector<std::thread> threads;
    const auto frame = tone_frame();
    for (int i = 0; i < kChannels; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        RawWs ws(f.running.address.port(), "/v1/ingest/" + ids[i], f.running.token);
        std::thread reader([&] {
          std::optional<Clock::time_point> last;
          try {
            for (;;) {
              (void)ws.read();
              const auto now = Clock::now();
              // The first message of a channel has no predecessor, so n messages give n - 1
              // spacings.
              if (last) {
                std::lock_guard lock(mu);
                gaps_s.push_back(std::chrono::duration<double>(now - *last).count());
              }
              last = now;
            }
          } catch (const std::exception&) {
          }
        });
        const auto start = Clock::now();
        for (int k = 0; k < kFrames; ++k) {
          // Each deadline is counted from the start, so delays in sending don't add up over the
          // 600 frames.
          std::this_thread::sleep_until(start + k * 100ms);
          ws.send(2, zca1(static_cast<std::uint32_t>(k), wall_now(), frame));
        }
        // The shutdown ends the reader's loop. The join must come before ws goes out of scope, as
        // the reader still uses it.
        ws.shutdown();
        reader.join();
      });
    }
    for (auto& t : threads) t.join();
    std::size_t backpressure = 0;
    for (const auto& id : ids) {
      // A recording that can't be stopped, for instance because it has ended already, must not
      // keep the others from being stopped.
      try {
        f.engine->stop_session(id, "user");
      } catch (const std::exception&) {
      }
    }
    // The gaps are read from the store after the engine has no active recording left, so that gaps
    // noted late are counted too.
    wait_until([&] { return f.engine->active_count() == 0; }, 120s, "the 16 recordings to finish",
               50ms);
    for (const auto& id : ids) {
      for (const auto& gap : f.engine->store()->gaps(id)) {
        if (gap.cause == "backpressure") ++backpressure;
      }
    }
    state.counters["backpressure_gaps"] = static_cast<double>(backpressure);
    // Adds back the one message per channel that has no spacing: 16 channels with 10 messages each
    // leave 144 spacings, and 144 + 16 = 160. This holds if every channel got at least one.
    state.counters["acks"] = static_cast<double>(gaps_s.size() + kChannels);
    state.counters["ack_spacing_min_s"] = *std::min_element(gaps_s.begin(), gaps_s.end());
    state.counters["ack_spacing_mean_s"] = mean(gaps_s);
    state.counters["ack_spacing_max_s"] = *std::max_element(gaps_s.begin(), gaps_s.end());
  }
}
BENCHMARK(BM_SixteenRealTimeChannels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string thousand_tabs() {
  std::string text = R"({"client_id":"bench-1","browser":"com.google.chrome","tabs":[)";
  // Tab ids run from 1000 to 1999. Titles have 180 characters, their letter changing from tab to
  // tab, which brings each record to roughly 250 bytes.
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ",";
    text += R"({"id":)" + std::to_string(1000 + i) + R"(,"title":")" +
            std::string(180, static_cast<char>('a' + i % 26)) +
            R"(","site":"www.example-)" + std::to_string(i) +
            R"(.org","audible":false,"standalone_recording":false})";
  }
  return text + "]}";
}

void BM_SnapshotOfAThousandTabs(benchmark::State& state) {
  hub::BrowserSources registry;
  auto [tx, rx] = zc_runtime::bounded_queue<nlohmann::json>(16);
  const std::string text = thousand_tabs();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto snapshot = hub::read_snapshot(text);
    auto sources = hub::snapshot_sources(*snapshot, snapshot->browser, std::nullopt, std::nullopt);
    registry.with_connections([&](auto& connections) {
      // A standard map's emplace leaves an existing key alone, so without the erase later
      // iterations would keep the first snapshot. The time therefore includes freeing the previous
      // one.
      connections.erase(0);
      connections.emplace(0, hub::Connection{std::move(sources), {}, snapshot->browser,
                                             std::nullopt, tx});
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_SnapshotOfAThousandTabs)->Unit(benchmark::kMillisecond);

struct SixteenThousand {
  SixteenThousand() {
    auto [tx, rx] = zc_runtime::bounded_queue<nlohmann::json>(16);
    // The receiver moves into a member so that the queue keeps its receiving end as long as the
    // registry holds senders; the local rx would end with the constructor.
    receiver.emplace(std::move(rx));
    const std::string text = thousand_tabs();
    for (std::uint64_t c = 0; c < 16; ++c) {
      auto snapshot = hub::read_snapshot(text);
      // All 16 snapshots come from the same text, so each connection is given a client id of its
      // own.
      snapshot->client_id = "bench-" + std::to_string(c);
      auto sources =
          hub::snapshot_sources(*snapshot, snapshot->browser, std::nullopt, std::nullopt);
      // The copy has to be made before sources is moved into the connection below.
      for (const auto& [tab, s] : sources) flat.push_back(s);
      registry.with_connections([&](auto& connections) {
        connections.emplace(c, hub::Connection{std::move(sources), {}, snapshot->browser,
                                               std::nullopt, tx});
      });
    }
  }
  hub::BrowserSources registry;
  std::optional<zc_runtime::QueueReceiver<nlohmann::json>> receiver;
  std::vector<hub::BrowserSource> flat;
};

void BM_ListSixteenThousandTabs(benchmark::State& state) {
  // Static, because the library may call the function several times to find an iteration count,
  // and building 16 snapshots should happen once.
  static SixteenThousand data;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto list = data.registry.list();
    benchmark::DoNotOptimize(list.data());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_ListSixteenThousandTabs)->Unit(benchmark::kMillisecond);

void BM_CopySixteenThousandRecords(benchmark::State& state) {
  static SixteenThousand data;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Copies the records list() is made from, without registry or lock, as the floor to hold its
    // time against.
    auto copy = data.flat;
    benchmark::DoNotOptimize(copy.data());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_CopySixteenThousandRecords)->Unit(benchmark::kMillisecond);

void BM_ControlToTheSocket(benchmark::State& state) {
  HubFixture f;
  RawWs ws(f.running.address.port(), "/v1/browser-sources", f.running.token);
  ws.send(1, R"({"client_id":"c1","tabs":[{"id":1,"title":"t","site":"s","audible":true}]})");
  ws.send(1, R"({"t":"recordings","recordings":[{"tab_id":1,"session_id":"s1","backend":"desktop","status":"x"}]})");
  auto& registry = *f.running.browser_sources;
  // The server handles the two messages on its own threads; until the second is taken in,
  // control() would find no recording s1.
  wait_until([&] { return registry.recording("s1").has_value(); }, 30s,
             "the browser's recording s1 to be registered");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!registry.control("s1", "pause", nullptr)) state.SkipWithError("not queued");
    // Blocks until the command has come through the queue, the server's writer and the socket, so
    // the time covers the whole way to the client.
    benchmark::DoNotOptimize(ws.read());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_ControlToTheSocket)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// Where the snapshot's time goes: the reading alone, and a bare parse of the same text.
void BM_SnapshotReadOnly(benchmark::State& state) {
  // The text is built outside the loop, so that only the reading is timed.
  const std::string text = thousand_tabs();
  for (auto _ : state) benchmark::DoNotOptimize(hub::read_snapshot(text));
}
BENCHMARK(BM_SnapshotReadOnly)->Unit(benchmark::kMillisecond);
void BM_SnapshotBareParse(benchmark::State& state) {
  const std::string text = thousand_tabs();
  // Parses the same text into plain JSON and drops it. What BM_SnapshotReadOnly takes beyond this
  // is the cost of turning the text into a snapshot.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_SnapshotBareParse)->Unit(benchmark::kMillisecond);
}  // namespace
