// Throughput of the audio paths, each next to its reference where one exists:
//   resampler push (100 ms blocks)       vs libsoxr at its high-quality setting
//   writing one 60 s segment at 48/24    vs the `flac` command at the same level
//   zeroing non-finite samples at intake, chunker push (100 ms blocks), and the whole
//   per-recording path on one core.
// "x_realtime" is seconds of audio handled per second of (CPU or, where marked, wall) time.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zc_audio/resampler.hpp"
#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_vad/chunker.hpp"

namespace {

namespace fs = std::filesystem;
using Audio = std::vector<float>;

constexpr double kBlockSeconds = 0.1;

// Speech from espeak-ng converted by sox, or, without them, a voiced synthetic signal with
// syllable-rate envelope and pauses. Either way tiled to `seconds` with a -60 dBFS noise floor.
Audio make_speech(std::uint32_t rate, double seconds) {
  Audio base;
  const std::string cmd =
      "espeak-ng --stdout 'The quarterly numbers look better than expected, and the team will "
      "review the remaining items on Friday afternoon before the release.' 2>/dev/null | "
      "sox -t wav - -t raw -e floating-point -b 32 -c 1 -r " +
      std::to_string(rate) + " - 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) base.insert(base.end(), buf, buf + n);
    ::pclose(p);
  }
  if (base.size() < rate) {
    base.assign(rate * 4, 0.0f);
    for (std::size_t i = 0; i < base.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double env = std::max(0.0, std::sin(2 * M_PI * 4.0 * t)) * (std::fmod(t, 2.0) < 1.6);
      double v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 120.0 * h * t) / h;
      base[i] = static_cast<float>(0.15 * env * v);
    }
  }
  base.insert(base.end(), rate / 2, 0.0f);  // a pause between repetitions
  Audio out(static_cast<std::size_t>(seconds * rate));
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> noise(-0.0017f, 0.0017f);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = base[i % base.size()] + noise(rng);
  return out;
}

const Audio& speech(std::uint32_t rate) {
  static std::map<std::uint32_t, Audio> cache;
  auto it = cache.find(rate);
  if (it == cache.end()) it = cache.emplace(rate, make_speech(rate, 60.0)).first;
  return it->second;
}

void set_realtime(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zc-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// --- resampling, 100 ms blocks --------------------------------------------------------------

void BM_Resample_Ours(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const Audio& in = speech(rate);
  const std::size_t block = static_cast<std::size_t>(rate * kBlockSeconds);
  zc_audio::StreamResampler s(rate);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + block > in.size()) at = 0;
    auto out = s.push(std::span(in).subspan(at, block));
    benchmark::DoNotOptimize(out.data());
    at += block;
  }
  set_realtime(state, static_cast<double>(state.iterations()) * kBlockSeconds);
}
BENCHMARK(BM_Resample_Ours)->Arg(48000)->Arg(44100);

void BM_Resample_Soxr_HQ(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const Audio& in = speech(rate);
  const std::size_t block = static_cast<std::size_t>(rate * kBlockSeconds);
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
  if (err != nullptr) {
    state.SkipWithError(err);
    return;
  }
  Audio out(block);  // more than the 1/3 or so that comes out
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + block > in.size()) at = 0;
    std::size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + at, block, &idone, out.data(), out.size(), &odone);
    benchmark::DoNotOptimize(out.data());
    at += block;
  }
  soxr_delete(s);
  set_realtime(state, static_cast<double>(state.iterations()) * kBlockSeconds);
}
BENCHMARK(BM_Resample_Soxr_HQ)->Arg(48000)->Arg(44100);

// --- intake clean-up of non-finite samples, 100 ms blocks at 48 kHz --------------------------

void BM_ZeroNonFinite(benchmark::State& state) {
  const Audio& in = speech(48000);
  const std::size_t block = static_cast<std::size_t>(48000 * kBlockSeconds);
  Audio buf(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(block));
  std::size_t replaced = 0;
  for (auto _ : state) {
    replaced += zc_audio::zero_non_finite(buf);  // clean audio, as nearly all capture blocks are
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(replaced);
  set_realtime(state, static_cast<double>(state.iterations()) * kBlockSeconds);
}
BENCHMARK(BM_ZeroNonFinite);

// --- speech chunker, 100 ms blocks at 16 kHz ------------------------------------------------

void BM_Chunker_Push(benchmark::State& state) {
  static const Audio in = zc_audio::resample_to_16k(speech(48000), 48000);
  const std::size_t block = 1600;
  zc_vad::Chunker chunker(zc_core::config::VadConfig{});
  std::size_t at = 0, chunks = 0;
  for (auto _ : state) {
    if (at + block > in.size()) at = 0;
    chunks += chunker.push(std::span(in).subspan(at, block)).size();
    at += block;
  }
  benchmark::DoNotOptimize(chunks);
  set_realtime(state, static_cast<double>(state.iterations()) * kBlockSeconds);
}
BENCHMARK(BM_Chunker_Push);

// --- one 60 s segment at 48 kHz / 24 bits ------------------------------------------------------
// Wall time and the writing thread's CPU time per segment; the archive thread is fed in 100 ms
// blocks, so that is the figure to watch. The wall time includes waiting for the flushes' syncs.
// The command's CPU time is its own (a child process).

void write_segment(benchmark::State& state, std::size_t block) {
  const Audio& in = speech(48000);
  const fs::path root = temp_dir();
  int n = 0;
  std::uint64_t bytes = 0;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    zc_recorder::SegmentWriter w(root / std::to_string(n++), 0, 0, {48000, 24});
    // FLAC encode as the audio arrives, .part flushes every 5 s, SHA-256, STREAMINFO, rename
    for (std::size_t at = 0; at < in.size(); at += block) {
      const auto done = w.push(std::span(in).subspan(at, std::min(block, in.size() - at)));
      if (!done.empty()) bytes = done[0].bytes;
    }
    syncs = w.syncs();
  }
  fs::remove_all(root);
  state.counters["flac_bytes"] = static_cast<double>(bytes);
  state.counters["syncs_per_segment"] = static_cast<double>(syncs);
  set_realtime(state, static_cast<double>(state.iterations()) * 60.0);
}

void BM_Segment_Write_48k24(benchmark::State& state) { write_segment(state, 48000 * 60); }
BENCHMARK(BM_Segment_Write_48k24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Segment_Write_48k24_Blocks(benchmark::State& state) {
  write_segment(state, static_cast<std::size_t>(48000 * kBlockSeconds));
}
BENCHMARK(BM_Segment_Write_48k24_Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Flac_Command_48k24(benchmark::State& state) {
  const Audio& in = speech(48000);
  const fs::path root = temp_dir();
  const auto wav = zc_audio::encode_wav_with_format(in, {48000, 24});
  std::ofstream(root / "in.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const std::string cmd = "flac -5 -s -f -o '" + (root / "out.flac").string() + "' '" +
                          (root / "in.wav").string() + "'";
  const double cpu_before = children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("flac command failed");
      break;
    }
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["command_cpu_ms"] = (children_cpu_seconds() - cpu_before) * 1000.0 / iterations;
  std::error_code ec;
  state.counters["flac_bytes"] = static_cast<double>(fs::file_size(root / "out.flac", ec));
  fs::remove_all(root);
  set_realtime(state, static_cast<double>(state.iterations()) * 60.0);
}
BENCHMARK(BM_Flac_Command_48k24)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the whole path of one recording, one core, wall time -----------------------------------

void BM_Recording_Path(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto bits = static_cast<std::uint16_t>(state.range(1));
  const Audio& minute = speech(rate);
  const std::size_t block = static_cast<std::size_t>(rate * kBlockSeconds);
  constexpr int kMinutes = 3;
  const fs::path root = temp_dir();
  int n = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    zc_audio::StreamResampler resampler(rate);
    zc_vad::Chunker chunker(zc_core::config::VadConfig{});
    zc_recorder::SegmentWriter archive(root / std::to_string(n++), 0, 0, {rate, bits});
    for (int m = 0; m < kMinutes; ++m) {
      for (std::size_t at = 0; at + block <= minute.size(); at += block) {
        const auto b = std::span(minute).subspan(at, block);
        archive.push(b);
        chunks += chunker.push(resampler.push(b)).size();
      }
    }
    archive.finish();
    chunks += chunker.finish().has_value();
  }
  benchmark::DoNotOptimize(chunks);
  fs::remove_all(root);
  set_realtime(state, static_cast<double>(state.iterations()) * 60.0 * kMinutes);
}
BENCHMARK(BM_Recording_Path)
    ->Args({48000, 24})
    ->Args({44100, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
