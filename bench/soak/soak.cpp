// bench_soak: a long recording, watched. On a private sound server it records one application
// playing speech and one microphone hearing it, both transcribed live by a loopback peer,
// for a given time (default two hours), and samples every minute the process's resident memory,
// its CPU and the sound server's, each recording's queues (chunks waiting for transcription, the
// scheduler's pending work), archived audio, dropped samples, and what SQLite and malloc hold
// (in use and kept free), which tells a leak from a growing cache. It writes soak.csv, summary.txt
// and, with gnuplot, soak.png into the output folder, and ends with status 1 when the recordings
// lost audio (a gap, a dropped sample, an archive shorter than the time recorded).
//
//   bench_soak [--minutes M] [--sample-seconds S] [--server pulseaudio|pipewire] [--out DIR]
//
// Run it on the cores it is meant to measure, e.g. taskset -c 0,1 bench_soak --minutes 120.
#include <dirent.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/heap.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

#include "../wait_until.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPlayerApp = "org.example.SoakPlayer";
constexpr const char* kScript =
    "The quarterly numbers are in. Revenue grew by twelve percent, and the team shipped the new "
    "recorder on time. Next we look at the archive format and the retry queue.";

// The script spoken at 48 kHz with a second of pause after it, as the player's loop file (mono
// float32); returns how long the script sounds, in ms.
std::int64_t write_speech(const fs::path& file) {
  constexpr std::uint32_t kRate = 48000;
  auto sound = zc_test::speech(kScript, kRate);
  const auto spoken_ms = static_cast<std::int64_t>(sound.size() * 1000 / kRate);
  for (auto& s : sound) s *= 0.8f;
  sound.resize(sound.size() + kRate, 0.0f);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(sound.data()),
             static_cast<std::streamsize>(sound.size() * sizeof(float)));
  return spoken_ms;
}

struct Options {
  int minutes = 120;
  int sample_seconds = 60;
  zc_test::ServerKind server = zc_test::ServerKind::pulseaudio;
  fs::path out = "soak";
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bench_soak: " << why
            << "\nusage: bench_soak [--minutes M] [--sample-seconds S] "
               "[--server pulseaudio|pipewire] [--out DIR]\n";
  std::exit(2);
}

int positive(const std::string& flag, const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v <= 0 || v > 100000) usage(flag + " takes a positive whole number");
  return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(a == "--help" ? "" : "missing value after " + a);
    const char* v = argv[++i];
    if (a == "--minutes") {
      o.minutes = positive(a, v);
    } else if (a == "--sample-seconds") {
      o.sample_seconds = positive(a, v);
    } else if (a == "--server") {
      const std::string s = v;
      if (s == "pulseaudio") o.server = zc_test::ServerKind::pulseaudio;
      else if (s == "pipewire") o.server = zc_test::ServerKind::pipewire;
      else usage("--server is pulseaudio or pipewire");
    } else if (a == "--out") {
      o.out = v;
    } else {
      usage("unknown option " + a);
    }
  }
  return o;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process, from /proc/<pid>/stat (0 once it is gone).
double pid_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A /proc/self/status value in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

struct Sample {
  double minute = 0;
  double rss_mib = 0;
  double cpu_s = 0;         // this process, since the last sample
  double server_cpu_s = 0;  // the sound server, since the last sample
  std::uint64_t backlog[2] = {0, 0};
  std::size_t pending[2] = {0, 0};
  std::int64_t archived_ms[2] = {0, 0};
  std::uint64_t dropped[2] = {0, 0};
  std::size_t transcript_events = 0;
  double sqlite_mib = 0;     // what SQLite holds (page caches, statements), every connection
  double heap_used_mib = 0;  // malloc's blocks in use, every arena
  double heap_free_mib = 0;  // malloc's free blocks kept, every arena
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

zc_core::config::Config peer_config(const std::string& base_url) {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.service.mode = "custom";
  c.asr.protocol = "local";
  c.asr.provider = "peer";
  c.asr.model = "script";
  c.asr.base_url = base_url;
  c.asr.transport.request_retries_secs = {};
  return c;
}

zc_engine::StartOptions start_options(zc_core::SourceSpec source) {
  zc_engine::StartOptions o;
  o.source = std::move(source);
  o.summary_mode = zc_core::SummaryMode::kLive;  // transcribed as it runs
  o.format = {16000, 16};
  o.auto_stop = zc_core::config::AutoStop{0, 0};
  return o;
}

void write_plot(const fs::path& out) {
  const fs::path script = out / "soak.gp";
  std::ofstream(script)
      << "set terminal pngcairo size 1200,900 noenhanced\n"
         "set output '" << (out / "soak.png").string() << "'\n"
         "set datafile separator ','\n"
         "set key autotitle columnhead top left\n"
         "set multiplot layout 3,1 title 'Two recordings on a private sound server'\n"
         "set xlabel 'minute'\n"
         "set ylabel 'MiB'\n"
         "plot '" << (out / "soak.csv").string() << "' using 1:2 with lines lw 2, "
         "'' using 1:14 with lines, '' using 1:15 with lines, '' using 1:16 with lines\n"
         "set ylabel 'CPU s per sample'\n"
         "plot '' using 1:3 with lines lw 2, '' using 1:4 with lines lw 2\n"
         "set ylabel 'queued'\n"
         "plot '' using 1:5 with lines, '' using 1:6 with lines, '' using 1:7 with lines, "
         "'' using 1:8 with lines\n"
         "unset multiplot\n";
  const std::string command = "gnuplot '" + script.string() + "'";
  if (std::system(command.c_str()) != 0)
    std::cerr << "bench_soak: gnuplot failed or is missing; soak.csv holds the figures\n";
}

int run(const Options& o) {
  zc_runtime::set_log_levels("warn");
  fs::create_directories(o.out);
  auto server = zc_test::make_sound_server(o.server);
  const fs::path apps = server->dir() / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / (std::string(kPlayerApp) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Soak player\nExec="
      << zc_test::SoundServer::player().string() << " tone 440\n";
  const std::string seconds = std::to_string(o.minutes * 60 + 120);
  const fs::path speech_file = server->dir() / "speech.f32";
  const auto spoken_ms = write_speech(speech_file);
  zc_test::Child app_player({zc_test::SoundServer::player().string(), "--latency-ms", "100",
                             "--seconds", seconds, "loop", speech_file.string()});
  zc_test::Child mic_player({zc_test::SoundServer::player().string(), "--latency-ms", "100",
                             "--device", "micsrc", "--seconds", seconds, "loop",
                             speech_file.string()});

  zc_test::TranscriptionPeer peer({{kScript, spoken_ms}});
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt.start();
  zc_test::TempDir data("zc-soak");
  const zc_capture_macos::Platform platform{
      std::make_shared<zc_capture_macos::PulseAudioSystem>(), zc_capture_macos::steady_clock(),
      std::make_shared<zc_capture_macos::grouping::Sources>("/proc", std::vector<fs::path>{apps}),
      zc_capture_macos::granted_permission(), static_cast<std::int32_t>(::getpid())};
  zc_engine::EngineOptions options;
  options.capture = zc_engine::platform_capture(platform);
  auto engine = zc_engine::Engine::start_configured(rt.executor(), data.path() / "data",
                                                    peer_config(peer.base_url()), nullptr,
                                                    nullptr, std::nullopt, options);

  wait_until(
      [&] {
        for (const auto& app : zc_capture_macos::list_apps(platform))
          if (app.app_id == kPlayerApp && app.is_emitting) return true;
        return false;
      },
      10s, "the player to be listed", 50ms);
  // When each recording's audio first shows: its first waveform event (200 ms of audio).
  auto receiver = engine->subscribe();
  std::mutex first_mu;
  std::map<std::string, Clock::time_point> first_wave;
  std::atomic<bool> watching{true};
  auto watcher = rt.spawn([&]() -> boost::asio::awaitable<void> {
    while (watching.load()) {
      std::optional<zc_core::EngineEvent> event;
      try {
        event.emplace(co_await receiver.receive());
      } catch (const zc_runtime::Lagged&) {
        continue;
      } catch (const zc_runtime::ChannelClosed&) {
        co_return;
      }
      if (const auto* w = std::get_if<zc_core::events::Waveform>(&*event)) {
        std::lock_guard lock(first_mu);
        first_wave.emplace(w->session_id, Clock::now());
      }
    }
  });
  Clock::time_point started[2];
  std::string ids[2];
  started[0] = Clock::now();
  ids[0] = engine->start_session_opts(start_options(zc_core::MacApp{kPlayerApp})).row.id;
  started[1] = Clock::now();
  ids[1] = engine->start_session_opts(start_options(zc_core::Mic{"realmic"})).row.id;
  std::shared_ptr<zc_engine::session::SessionHandle> handles[2] = {engine->handle(ids[0]),
                                                                   engine->handle(ids[1])};
  const auto t0 = Clock::now();
  std::cerr << "bench_soak: recording " << ids[0] << " (application) and " << ids[1]
            << " (microphone) for " << o.minutes << " min into " << o.out << "\n";

  std::ofstream csv(o.out / "soak.csv");
  csv << "minute,rss_mib,cpu_s,server_cpu_s,app_backlog,mic_backlog,app_pending,mic_pending,"
         "app_archived_ms,mic_archived_ms,app_dropped,mic_dropped,transcript_events,sqlite_mib,"
         "heap_used_mib,heap_free_mib\n";
  std::vector<Sample> samples;
  double cpu_before = process_cpu_seconds();
  auto server_cpu = [&] {
    double s = 0;
    for (const pid_t p : server->server_pids()) s += pid_cpu_seconds(p);
    return s;
  };
  double server_before = server_cpu();
  const auto total = std::chrono::minutes(o.minutes);
  for (int n = 1;; ++n) {
    const auto at = t0 + std::chrono::seconds(static_cast<long>(n) * o.sample_seconds);
    if (at - t0 > total) break;
    std::this_thread::sleep_until(at);
    peer.forget_received();  // the peer's memory is no part of the recordings
    Sample s;
    s.minute = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
    s.rss_mib = status_mib("VmRSS");
    const double cpu_now = process_cpu_seconds();
    const double server_now = server_cpu();
    s.cpu_s = cpu_now - cpu_before;
    s.server_cpu_s = server_now - server_before;
    cpu_before = cpu_now;
    server_before = server_now;
    for (int r = 0; r < 2; ++r) {
      s.backlog[r] = engine->backlog(ids[r]);
      s.pending[r] = engine->scheduler()->pending(ids[r]);
      const auto row = engine->store()->session(ids[r]);
      s.archived_ms[r] = row ? row->audio_ms : 0;
      s.dropped[r] = handles[r]->dropped_samples();
      s.transcript_events += engine->store()->transcript(ids[r]).size();
    }
    constexpr double kMib = 1024.0 * 1024.0;
    s.sqlite_mib = static_cast<double>(sqlite3_memory_used()) / kMib;
    const struct mallinfo2 heap = ::mallinfo2();
    s.heap_used_mib = static_cast<double>(heap.uordblks + heap.hblkhd) / kMib;
    s.heap_free_mib = static_cast<double>(heap.fordblks) / kMib;
    csv << s.minute << ',' << s.rss_mib << ',' << s.cpu_s << ',' << s.server_cpu_s << ','
        << s.backlog[0] << ',' << s.backlog[1] << ',' << s.pending[0] << ',' << s.pending[1]
        << ',' << s.archived_ms[0] << ',' << s.archived_ms[1] << ',' << s.dropped[0] << ','
        << s.dropped[1] << ',' << s.transcript_events << ',' << s.sqlite_mib << ','
        << s.heap_used_mib << ',' << s.heap_free_mib << std::endl;
    samples.push_back(s);
  }
  const double recorded_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& id : ids) engine->stop_session(id, "user");
  wait_until([&] { return !engine->is_active(ids[0]) && !engine->is_active(ids[1]); }, 300s,
             "the recordings to finish", 100ms);

  // What the recordings kept.
  bool lost = false;
  std::ostringstream summary;
  const char* names[2] = {"application", "microphone"};
  for (int r = 0; r < 2; ++r) {
    const auto row = engine->store()->session(ids[r]);
    const auto gaps = engine->store()->gaps(ids[r]);
    const double archived_s = row ? static_cast<double>(row->audio_ms) / 1000.0 : 0;
    const auto dropped = handles[r]->dropped_samples();
    // The archive starts with the capture's first samples, a moment after the start; more than
    // a few seconds short means audio went missing on the way.
    const bool short_archive = archived_s < recorded_s - 5.0;
    lost = lost || !gaps.empty() || dropped > 0 || short_archive;
    summary << names[r] << ": archived " << archived_s << " s of " << recorded_s
            << " s recorded (" << recorded_s - archived_s << " s short), " << gaps.size()
            << " gaps, " << dropped << " dropped samples, "
            << engine->store()->transcript(ids[r]).size() << " transcript events\n";
  }
  watching = false;
  engine->emit(zc_core::events::Backlog{"", 0});  // wakes the watcher
  wait_until([&] { return watcher.finished(); }, 30s, "the waveform watcher to end");
  for (int r = 0; r < 2; ++r) {
    std::lock_guard lock(first_mu);
    const auto it = first_wave.find(ids[r]);
    summary << names[r] << ": first waveform "
            << (it == first_wave.end()
                    ? std::string("never")
                    : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         it->second - started[r])
                                         .count()) +
                          " ms after its start")
            << "\n";
  }
  // Memory after the first ten minutes, per hour; CPU per sample against its median.
  std::vector<double> x, rss, cpu, sqlite, heap_used, heap_free;
  for (const auto& s : samples) {
    if (s.minute >= 10.0 - 1e-6) {
      x.push_back(s.minute / 60.0);
      rss.push_back(s.rss_mib);
      sqlite.push_back(s.sqlite_mib);
      heap_used.push_back(s.heap_used_mib);
      heap_free.push_back(s.heap_free_mib);
    }
    cpu.push_back(s.cpu_s);
  }
  const double cpu_median = median(cpu);
  double cpu_spread = 0;
  for (std::size_t i = samples.size() > 1 ? 1 : 0; i < cpu.size(); ++i)  // the first holds the start
    cpu_spread = std::max(cpu_spread, std::fabs(cpu[i] - cpu_median) / std::max(cpu_median, 1e-9));
  summary << "resident memory from minute 10: " << (rss.empty() ? 0.0 : rss.front()) << " -> "
          << (rss.empty() ? 0.0 : rss.back()) << " MiB, slope " << slope(x, rss)
          << " MiB per hour (SQLite " << slope(x, sqlite) << ", malloc in use "
          << slope(x, heap_used) << ", malloc kept free " << slope(x, heap_free) << ")\n"
          << "CPU per sample: median " << cpu_median << " s (" << 100.0 * cpu_median / o.sample_seconds
          << " % of a core), widest sample " << 100.0 * cpu_spread << " % from it\n"
          << "peak resident memory " << status_mib("VmHWM") << " MiB; peer answered "
          << peer.answered() << " requests\n";
  std::ofstream(o.out / "summary.txt") << summary.str();
  std::cout << summary.str();
  csv.close();
  write_plot(o.out);

  rt.stop();
  zc_engine::end_engine(engine);
  return lost ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  zc_runtime::keep_heap_lean();  // as the desktop program does
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "bench_soak: " << e.what() << "\n";
    return 1;
  }
}
