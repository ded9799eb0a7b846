// zc_pulse_player: a small PulseAudio client that plays test sounds for the capture and bridge
// tests and benchmarks.
//
//   zc_pulse_player [options] tone F [F ...]      one mono stream per frequency (Hz)
//   zc_pulse_player [options] stereo FL FR        one stereo stream, a frequency per channel
//   zc_pulse_player [options] silence             digital silence
//   zc_pulse_player [options] bursts N GAP_MS LEN_MS F
//                                                 N tone bursts GAP_MS apart, the stream corked
//                                                 between them; prints "burst <ns>" per burst
//   zc_pulse_player [options] clicks N GAP_MS     silence with a click every GAP_MS; prints
//                                                 "click <ns>" as each click is written
//   zc_pulse_player [options] file PATH           silence until SIGUSR1, then PATH (mono float32
//                                                 little-endian samples at 48 kHz), then silence;
//                                                 prints "playing <ns>" and "played <ns>"
//   zc_pulse_player [options] loop PATH           PATH (as for file) over and over, for --seconds
// Options: --name NAME (application name), --device SINK, --latency-ms MS (buffer, default 20),
// --amplitude A (default 0.5), --seconds S (tone, stereo and silence; default 60),
// --delay-ms MS (bursts and clicks: time before the first one, default 200), --join-ms MS (tone:
// the first stream plays at once, every further one from SIGUSR1 for MS), --wait-go 1 (bursts:
// the delay begins at SIGUSR1, so that a test starts the sound once it listens), --reconnect 1 (one
// tone: when the server goes away, connect again every 100 ms until it is back (with its
// --device) and play on, as a desktop application does; prints "connected <ns>" at each
// connection).
// Times are CLOCK_MONOTONIC nanoseconds. Ends after the sound, or on SIGTERM (file: only then,
// so that the application stays listed after its speech).
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_go = 0;

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(long long t) {
  timespec ts{static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zc_pulse_player: %s\n", what);
  std::exit(1);
}

struct Client {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string name;

  explicit Client(std::string client_name) : name(std::move(client_name)) {
    loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop);
    if (!connect()) die("connect");
  }

  // Connects (again, dropping a context the server left); false when the server cannot be
  // reached.
  bool connect() {
    pa_threaded_mainloop_lock(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), name.c_str());
    pa_context_set_state_callback(
        context,
        [](pa_context*, void* l) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        },
        loop);
    bool ready = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready) {
      const auto st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) ready = false;
      if (ready) pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return ready;
  }

  // Whether the server has a sink of that name.
  bool has_sink(const char* sink_name) {
    struct Answer {
      pa_threaded_mainloop* loop;
      bool found = false;
    } answer{loop};
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, sink_name,
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* a = static_cast<Answer*>(u);
          if (eol == 0 && info) a->found = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(loop);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop);
    return answer.found;
  }
};

struct Stream {
  Client& client;
  pa_stream* s = nullptr;
  unsigned channels;

  // Dies when the stream cannot be made, unless `may_fail` (then ok() tells).
  Stream(Client& c, unsigned ch, const char* device, unsigned latency_ms, bool may_fail = false)
      : client(c), channels(ch) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<uint8_t>(ch)};
    pa_threaded_mainloop_lock(c.loop);
    s = pa_stream_new(c.context, "test sound", &spec, nullptr);
    const auto signal = [](pa_stream*, void* l) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
    };
    pa_stream_set_state_callback(s, signal, c.loop);
    pa_stream_set_write_callback(
        s,
        [](pa_stream*, size_t, void* l) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        },
        c.loop);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(latency_ms * 1000ULL, &spec));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    bool ready = pa_stream_connect_playback(s, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                            nullptr) >= 0;
    while (ready) {
      const auto st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) ready = false;
      if (ready) pa_threaded_mainloop_wait(c.loop);
    }
    pa_threaded_mainloop_unlock(c.loop);
    if (!ready && !may_fail) die("stream");
  }

  bool ok() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(s)); }
  void close() {
    pa_threaded_mainloop_lock(client.loop);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
    pa_threaded_mainloop_unlock(client.loop);
  }

  // Writes interleaved frames as the server takes them; false when the stream failed (the
  // server went away).
  bool write(const std::vector<float>& frames) {
    std::size_t done = 0;
    const std::size_t total = frames.size() * sizeof(float);
    pa_threaded_mainloop_lock(client.loop);
    while (done < total && !g_stop) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
        pa_threaded_mainloop_unlock(client.loop);
        return false;
      }
      std::size_t room = pa_stream_writable_size(s);
      if (room == 0 || room == static_cast<std::size_t>(-1)) {
        pa_threaded_mainloop_wait(client.loop);
        continue;
      }
      room = std::min(room, total - done);
      room -= room % (channels * sizeof(float));
      if (room == 0) {
        pa_threaded_mainloop_wait(client.loop);
        continue;
      }
      pa_stream_write(s, reinterpret_cast<const char*>(frames.data()) + done, room, nullptr, 0,
                      PA_SEEK_RELATIVE);
      done += room;
    }
    pa_threaded_mainloop_unlock(client.loop);
    return true;
  }

  void wait_op(pa_operation* op) {
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(client.loop);
    if (op) pa_operation_unref(op);
  }
  static void on_done(pa_stream*, int, void* l) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
  }
  void drain() {
    pa_threaded_mainloop_lock(client.loop);
    wait_op(pa_stream_drain(s, &Stream::on_done, client.loop));
    pa_threaded_mainloop_unlock(client.loop);
  }
  void cork(bool on) {
    pa_threaded_mainloop_lock(client.loop);
    wait_op(pa_stream_cork(s, on ? 1 : 0, &Stream::on_done, client.loop));
    pa_threaded_mainloop_unlock(client.loop);
  }
};

// 10 ms of a tone per channel frequency (0: silence), continuing the phase.
std::vector<float> tone_block(const std::vector<double>& freqs, double amplitude, long long& at) {
  const std::size_t ch = freqs.size();
  std::vector<float> out(kRate / 100 * ch);
  for (std::size_t i = 0; i < kRate / 100; ++i, ++at) {
    for (std::size_t c = 0; c < ch; ++c) {
      out[i * ch + c] = static_cast<float>(
          amplitude * std::sin(2 * M_PI * freqs[c] * static_cast<double>(at) / kRate));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGUSR1, [](int) { g_go = 1; });
  std::string name = "zc_pulse_player", device;
  unsigned latency_ms = 20;
  double amplitude = 0.5, seconds = 60;
  bool reconnect = false, wait_go = false;
  long long delay_ns = 200000000LL;
  long long join_cycles = 0;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) die("missing option value");
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--name")
      name = value;
    else if (opt == "--device")
      device = value;
    else if (opt == "--latency-ms")
      latency_ms = static_cast<unsigned>(std::stoul(value));
    else if (opt == "--amplitude")
      amplitude = std::stod(value);
    else if (opt == "--seconds")
      seconds = std::stod(value);
    else if (opt == "--delay-ms")
      delay_ns = std::stoll(value) * 1000000LL;
    else if (opt == "--reconnect")
      reconnect = value != "0";
    else if (opt == "--join-ms")
      join_cycles = std::stoll(value) / 10;
    else if (opt == "--wait-go")
      wait_go = value != "0";
    else
      die("unknown option");
  }
  if (i >= argc) die("no mode");
  const std::string mode = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  Client client(name);
  const char* dev = device.empty() ? nullptr : device.c_str();
  const auto cycles = static_cast<long long>(seconds * 100);

  if (mode == "tone" && reconnect) {
    if (args.size() != 1) die("--reconnect plays one tone");
    const std::vector<double> freq{std::stod(args[0])};
    long long at = 0, k = 0;
    for (;;) {
      std::printf("connected %lld\n", now_ns());
      std::fflush(stdout);
      Stream stream(client, 1, dev, latency_ms, true);
      while (stream.ok() && k < cycles && !g_stop && stream.write(tone_block(freq, amplitude, at)))
        ++k;
      stream.close();
      if (k >= cycles || g_stop) break;
      // Back once connected and, when playing into a named sink, once that sink is there again
      // (PipeWire would send the stream elsewhere meanwhile, and keep it there).
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } while (!g_stop && !(client.connect() && (!dev || client.has_sink(dev))));
      if (g_stop) break;
    }
  } else if (mode == "tone" || mode == "silence") {
    std::vector<double> freqs;
    for (const auto& a : args) freqs.push_back(std::stod(a));
    if (mode == "silence") freqs = {0};
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < freqs.size(); ++n) {
      threads.emplace_back([&, n] {
        const bool joins = join_cycles > 0 && n > 0;
        while (joins && !g_go && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (g_stop) return;
        Stream stream(client, 1, dev, latency_ms);
        long long at = 0;
        for (long long k = 0; k < (joins ? join_cycles : cycles) && !g_stop; ++k)
          stream.write(tone_block({freqs[n]}, amplitude, at));
        if (joins && !g_stop) {
          stream.drain();
          stream.close();
        }
      });
    }
    for (auto& t : threads) t.join();
  } else if (mode == "stereo") {
    if (args.size() != 2) die("stereo needs two frequencies");
    Stream stream(client, 2, dev, latency_ms);
    long long at = 0;
    const std::vector<double> freqs{std::stod(args[0]), std::stod(args[1])};
    for (long long k = 0; k < cycles && !g_stop; ++k)
      stream.write(tone_block(freqs, amplitude, at));
  } else if (mode == "bursts") {
    if (args.size() != 4) die("bursts needs N GAP_MS LEN_MS F");
    const int n = std::stoi(args[0]);
    const long long gap = std::stoll(args[1]) * 1000000LL;
    const int len_cycles = std::stoi(args[2]) / 10;
    const std::vector<double> freq{std::stod(args[3])};
    Stream stream(client, 1, dev, latency_ms);
    // Corked from the start, so that every burst begins the same way: PipeWire starts a new
    // stream's first sound later than it resumes a corked one.
    stream.cork(true);
    while (wait_go && !g_go && !g_stop) sleep_until_ns(now_ns() + 1000000LL);
    const long long t0 = now_ns() + delay_ns;
    for (int k = 0; k < n && !g_stop; ++k) {
      sleep_until_ns(t0 + k * gap);
      stream.cork(false);
      std::printf("burst %lld\n", now_ns());
      std::fflush(stdout);
      long long at = 0;
      for (int c = 0; c < len_cycles; ++c) stream.write(tone_block(freq, amplitude, at));
      stream.drain();
      stream.cork(true);
    }
  } else if (mode == "clicks") {
    if (args.size() != 2) die("clicks needs N GAP_MS");
    const int n = std::stoi(args[0]);
    const long long gap = std::stoll(args[1]) * 1000000LL;
    Stream stream(client, 1, dev, latency_ms);
    const std::vector<float> quiet(kRate / 1000 * 2);  // 2 ms
    std::vector<float> click(kRate / 1000 * 2);
    for (std::size_t s = 0; s < click.size(); ++s) click[s] = s < 24 ? 0.9f : 0.0f;
    long long next = now_ns() + delay_ns;
    for (int k = 0; k < n && !g_stop;) {
      if (now_ns() >= next) {
        stream.write(click);
        std::printf("click %lld\n", now_ns());
        std::fflush(stdout);
        next += gap;
        ++k;
      } else {
        stream.write(quiet);
      }
    }
    stream.drain();
  } else if (mode == "file" || mode == "loop") {
    if (args.size() != 1) die("file and loop need PATH");
    std::ifstream in(args[0], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) die("cannot read the file");
    std::vector<float> sound(bytes.size() / sizeof(float));
    std::memcpy(sound.data(), bytes.data(), sound.size() * sizeof(float));
    if (sound.empty()) die("the file holds no samples");
    Stream stream(client, 1, dev, latency_ms);
    const std::vector<float> quiet(kRate / 100);
    if (mode == "loop") {
      // Blocks of 10 ms taken round the sound, cycles of them in all.
      std::vector<float> block(quiet.size());
      std::size_t at = 0;
      for (long long k = 0; k < cycles && !g_stop; ++k) {
        for (auto& sample : block) {
          sample = sound[at];
          at = at + 1 == sound.size() ? 0 : at + 1;
        }
        if (!stream.write(block)) die("the stream failed");
      }
      stream.drain();
      return 0;
    }
    while (!g_go && !g_stop) stream.write(quiet);
    std::printf("playing %lld\n", now_ns());
    std::fflush(stdout);
    for (std::size_t at = 0; at < sound.size() && !g_stop; at += quiet.size()) {
      const auto end = std::min(sound.size(), at + quiet.size());
      stream.write(std::vector<float>(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                      sound.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    std::printf("played %lld\n", now_ns());
    std::fflush(stdout);
    while (!g_stop) stream.write(quiet);
  } else {
    die("unknown mode");
  }
  return 0;
}
