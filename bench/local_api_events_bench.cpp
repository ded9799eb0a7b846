// Emit-to-socket latency of the event stream: level and 400-peak waveform events of 16
// recordings at 10 Hz for 30 s (ZC_BENCH_EVENT_SECONDS shortens it) to 8 streams read by
// blocking clients, beside 8 bare broadcast receivers on the runtime, and with a ninth stream
// whose client never reads.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "local_api_bench.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/task.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace local_api_bench;

constexpr int kRecordings = 16;
constexpr int kStreams = 8;
constexpr int kPeaks = 400;

// atoi yields 0 for text that is no number, so an unset, unreadable, zero or negative value falls
// back to 30. A value of 5 makes 50 ticks.
int seconds() {
  const char* v = std::getenv("ZC_BENCH_EVENT_SECONDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 30;
}

// When each event was emitted: [tick][recording][kind], nanoseconds on the steady clock.
class EmitTimes {
 public:
  // The table is sized once for the whole run, because atomics can't be moved by a growing vector.
  // 300 ticks of 16 recordings with 2 kinds take 9,600 slots.
  explicit EmitTimes(int ticks) : at_(static_cast<std::size_t>(ticks) * kRecordings * 2) {}
  std::atomic<std::int64_t>& slot(int tick, int recording, int kind) {
    // Tick 2, recording 3, kind 1 lands at (2 * 16 + 3) * 2 + 1 = 71. The index isn't checked, so
    // a tick must stay below the count given to the constructor.
    return at_[(static_cast<std::size_t>(tick) * kRecordings + recording) * 2 + kind];
  }
  // The acquire load pairs with the release store in emit_for. The raw clock counts are taken as
  // nanoseconds, hence the division by 1e6 for milliseconds.
  double age_ms(int tick, int recording, int kind) {
    const auto sent = slot(tick, recording, kind).load(std::memory_order_acquire);
    const auto now = Clock::now().time_since_epoch().count();
    return static_cast<double>(now - sent) / 1e6;
  }

 private:
  std::vector<std::atomic<std::int64_t>> at_;
};

// The offset of 100 keeps the number three digits wide, which decode relies on when it cuts out
// exactly three characters.
std::string recording_id(int r) {
  return "rec-" + std::to_string(100 + r);
}

// 10 Hz: each tick emits a level and a waveform event for every recording; the tick travels in
// the level's rms_db (negated) and the waveform's audio_ms.
void emit_for(zc_engine::Engine& engine, EmitTimes& times, int ticks) {
  const std::vector<float> peaks(kPeaks, 0.5f);
  auto next = Clock::now();
  for (int tick = 0; tick < ticks; ++tick) {
    // Sleeping until an absolute deadline keeps the average rate at 10 Hz: a tick that runs late
    // shortens the next wait instead of shifting all later ticks.
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(100);
    for (int r = 0; r < kRecordings; ++r) {
      // The time is stored before the emit, so a receiver that gets the event at once already
      // finds it. The measured age therefore includes the emit call itself.
      times.slot(tick, r, 0)
          .store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      engine.emit(zc_core::events::Level{recording_id(r), -static_cast<float>(tick), false});
      times.slot(tick, r, 1)
          .store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      engine.emit(zc_core::events::Waveform{recording_id(r), peaks, tick});
    }
  }
}

// Where an event unit's recording, kind and tick are.
bool decode(std::string_view unit, int& recording, int& kind, int& tick) {
  const auto sid = unit.find("\"session_id\":\"rec-");
  if (sid == std::string_view::npos) return false;
  // 18 is the length of the text searched for, so the cut starts at the digits: "rec-103" gives
  // 103 - 100 = 3.
  recording = std::atoi(std::string(unit.substr(sid + 18, 3)).c_str()) - 100;
  if (unit.find("\"type\":\"level\"") != std::string_view::npos) {
    kind = 0;
    const auto at = unit.find("\"rms_db\":");
    // The cut may run into the following fields, but atof stops at the first character that can't
    // belong to the number. An rms_db of -42 gives tick 42.
    tick = -static_cast<int>(std::atof(std::string(unit.substr(at + 9, 12)).c_str()));
    return true;
  }
  // Any other unit with such a session id is taken for a waveform, so the emitter must send no
  // third kind for these recordings.
  kind = 1;
  const auto at = unit.find("\"audio_ms\":");
  tick = std::atoi(std::string(unit.substr(at + 11, 12)).c_str());
  return true;
}

void report(benchmark::State& state, std::vector<double>& ms, std::size_t expected) {
  state.counters["events"] = static_cast<double>(ms.size());
  state.counters["expected"] = static_cast<double>(expected);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  // The last element is the maximum only when ms is in ascending order, so this line depends on
  // the percentile calls above having sorted it in place.
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
}

void BM_Events_BareReceivers(benchmark::State& state) {
  ApiFixture api;
  const int ticks = seconds() * 10;
  for (auto _ : state) {
    EmitTimes times(ticks);
    std::mutex mu;
    std::vector<double> ms;
    std::vector<zc_runtime::TaskHandle> tasks;
    std::atomic<int> subscribed{0};
    for (int s = 0; s < kStreams; ++s) {
      // Subscribing here, on the benchmark thread, puts every subscription before the first emit,
      // however late the task itself starts.
      auto receiver = std::make_shared<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>>(
          api.engine->subscribe());
      tasks.push_back(api.rt.spawn([&, receiver]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto event = co_await receiver->receive();
          // The same work per event as a stream's: its compact text.
          const auto text = zc_core::serialize(event);
          int r = 0, kind = 0, tick = 0;
          if (!decode(text, r, kind, tick)) continue;
          // The age is taken before the lock, so that waiting for the other receivers doesn't
          // count as latency.
          const double age = times.age_ms(tick, r, kind);
          std::lock_guard lock(mu);
          ms.push_back(age);
        }
      }));
      ++subscribed;
    }
    emit_for(*api.engine, times, ticks);
    // With 300 ticks this is 300 * 16 * 2 * 8 = 76,800 ages.
    const std::size_t expected = static_cast<std::size_t>(ticks) * kRecordings * 2 * kStreams;
    // Gives late events about two seconds to arrive. If some never do, the run still ends and the
    // report shows fewer events than expected.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (ms.size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The receiving loops have no exit of their own, so they are ended from here.
    for (auto& t : tasks) t.cancel();
    std::lock_guard lock(mu);
    report(state, ms, expected);
  }
}
BENCHMARK(BM_Events_BareReceivers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A blocking client of GET "/v1/events" that records each unit's age as it reads it.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& token, EmitTimes& times, std::size_t want,
               bool reads)
      : fd_(connect_loopback(port)), times_(times), want_(want) {
    if (!reads) {
      // A reader that never reads, with as little room in its socket as the system allows.
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    send_all(fd_, "GET /v1/events HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " +
                      token + "\r\n\r\n");
    // The thread starts in the body, when all members exist. Started from the initializer list, it
    // could use mu_ and changed_ before they are constructed, as they are declared after thread_.
    if (reads) thread_ = std::thread([this] { run(); });
  }
  // The shutdown wakes a recv that is blocking run(), which then returns and can be joined. The
  // descriptor is closed last, so its number can't be reused while the thread still reads from it.
  ~StreamClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Waits until the answer's head arrived (the stream is subscribed by then).
  void wait_open() {
    // Only run() sets open_, so this must not be called on a client built with reads = false.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_done(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return ms_.size() >= want_; });
  }
  std::vector<double> ages() {
    std::lock_guard lock(mu_);
    return ms_;
  }

 private:
  void run() {
    std::string buf;
    char chunk[65536];
    bool head = false;
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (!head) {
        const auto end = buf.find("\r\n\r\n");
        // The head may arrive in pieces, so reading goes on until its blank line is there. Bytes
        // after it stay in buf and are parsed below as events.
        if (end == std::string::npos) continue;
        buf.erase(0, end + 4);
        head = true;
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
      }
      std::size_t pos = 0;
      std::vector<double> got;
      for (;;) {
        const auto start = buf.find("data: ", pos);
        if (start == std::string::npos) break;
        const auto end = buf.find("\n\n", start);
        // An event without its closing blank line is left in buf and completed by a later recv.
        if (end == std::string::npos) break;
        int r = 0, kind = 0, tick = 0;
        if (decode(std::string_view(buf).substr(start, end - start), r, kind, tick)) {
          got.push_back(times_.age_ms(tick, r, kind));
        }
        pos = end + 2;
      }
      buf.erase(0, pos);
      // The ages of one recv are added together, so the lock is taken once per read and not once
      // per event.
      std::lock_guard lock(mu_);
      ms_.insert(ms_.end(), got.begin(), got.end());
      changed_.notify_all();
    }
  }

  int fd_;
  EmitTimes& times_;
  std::size_t want_;
  std::thread thread_;
  // Guards open_ and ms_, which the reading thread writes and the benchmark thread reads.
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<double> ms_;
};

void run_streams(benchmark::State& state, bool with_stalled) {
  ApiFixture api;
  const int ticks = seconds() * 10;
  const std::size_t per_stream = static_cast<std::size_t>(ticks) * kRecordings * 2;
  for (auto _ : state) {
    EmitTimes times(ticks);
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int s = 0; s < kStreams; ++s) {
      clients.push_back(
          std::make_unique<StreamClient>(api.port(), api.running.token, times, per_stream, true));
    }
    // Without this wait, events emitted before a stream is subscribed would be missing from its
    // count.
    for (auto& c : clients) c->wait_open();
    std::unique_ptr<StreamClient> stalled;
    if (with_stalled) {
      // It wants 0 events and has no reading thread, so it is neither waited for nor counted in
      // the expected total.
      stalled = std::make_unique<StreamClient>(api.port(), api.running.token, times, 0, false);
    }
    emit_for(*api.engine, times, ticks);
    std::vector<double> ms;
    for (auto& c : clients) {
      c->wait_done(std::chrono::seconds(10));
      const auto a = c->ages();
      ms.insert(ms.end(), a.begin(), a.end());
    }
    clients.clear();
    report(state, ms, per_stream * kStreams);
  }
}

void BM_Events_Streams(benchmark::State& state) {
  run_streams(state, false);
}
BENCHMARK(BM_Events_Streams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Events_StreamsBesideAStalledOne(benchmark::State& state) {
  run_streams(state, true);
}
BENCHMARK(BM_Events_StreamsBesideAStalledOne)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
