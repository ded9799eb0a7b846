// Speaker features and models on one hour of synthetic speech in 15 s calls: the filterbank, the
// filterbank taken literally (complex 512-point FFT, dense 80 x 256 weights, in-order sums) and the
// numpy reference in a child process; features plus the stand-in voiceprint model; the energy
// segmenter. Figures are multiples of real time (x_realtime). Run the whole program under
// `taskset -c N` for the one-core figures.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>

#include "zc_audio/wav.hpp"
#include "zc_speaker/fbank.hpp"
#include "zc_speaker/model.hpp"
#include "zc_speaker/onnx_embedder.hpp"
#include "zc_speaker/segmenter.hpp"

namespace {

namespace fs = std::filesystem;
using Audio = std::vector<float>;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kCall = 15 * kRate;
constexpr double kHourSeconds = 3600.0;

// One minute of espeak-ng speech from two voices, or voiced noise bursts without it.
const Audio& minute_of_speech() {
  static const Audio audio = [] {
    Audio out;
    const char* voices[] = {"en+m3", "en+f4"};
    for (int i = 0; out.size() < 60 * kRate && i < 40; ++i) {
      const std::string cmd = std::string("espeak-ng --stdout -v ") + voices[i % 2] +
                              " 'The quarterly numbers look better than expected, and the team "
                              "will review the remaining items on Friday.' 2>/dev/null";
      std::string wav;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) wav.append(buf, n);
        ::pclose(p);
      }
      if (wav.size() < 1000) break;
      const auto speech = zc_audio::decode_wav_to_16k(
          std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
      out.insert(out.end(), speech.begin(), speech.end());
      out.insert(out.end(), kRate / 4, 0.0f);
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    while (out.size() < 60 * kRate) {
      const double t = static_cast<double>(out.size()) / kRate;
      out.push_back(gauss(rng) * static_cast<float>(std::abs(std::sin(2 * M_PI * 3 * t))));
    }
    out.resize(60 * kRate);
    return out;
  }();
  return audio;
}

// The four 15 s calls of the minute; an hour is 240 calls.
std::span<const float> call(std::size_t i) {
  return std::span(minute_of_speech()).subspan((i % 4) * kCall, kCall);
}

const fs::path& models() {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("zc-speaker-bench-" + std::to_string(::getpid()));
    const std::string cmd = std::string("/usr/bin/python3 '") + ZC_SPEAKER_MODEL_SCRIPT +
                            "' models '" + d.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("zc-speaker-bench-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

void realtime(benchmark::State& state, double seconds_per_iteration) {
  state.counters["x_realtime"] = benchmark::Counter(
      seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Fbank(benchmark::State& state) {
  const zc_speaker::fbank::Fbank fbank;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 240; ++i) benchmark::DoNotOptimize(fbank.compute(call(i)));
  }
  realtime(state, kHourSeconds);
}
BENCHMARK(BM_Fbank)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The features computed exactly as the rule reads: a complex FFT of 512 points, every band a dense
// row of 256 weights, every sum in order.
class LiteralFbank {
 public:
  LiteralFbank() : window_(400), weights_(80 * 256, 0.0f) {
    for (int i = 0; i < 400; ++i) {
      window_[i] = static_cast<float>(
          std::pow(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 399.0), 0.85));
    }
    const auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    const double low = mel(20.0), step = (mel(8000.0) - low) / 81.0;
    for (int m = 0; m < 80; ++m) {
      const double l = low + step * m, c = l + step, r = c + step;
      for (int k = 0; k < 256; ++k) {
        const double v = mel(k * 31.25);
        if (l < v && v < r)
          weights_[m * 256 + k] =
              static_cast<float>(v <= c ? (v - l) / (c - l) : (r - v) / (r - c));
      }
    }
    buf_ = fftwf_alloc_complex(512);
    plan_ = fftwf_plan_dft_1d(512, buf_, buf_, FFTW_FORWARD, FFTW_MEASURE);
  }
  ~LiteralFbank() {
    fftwf_destroy_plan(plan_);
    fftwf_free(buf_);
  }
  std::vector<float> compute(std::span<const float> s) {
    if (s.size() < 400) return {};
    const std::size_t frames = (s.size() - 400) / 160 + 1;
    std::vector<float> out(frames * 80, 0.0f);
    float x[400], p[256];
    for (std::size_t t = 0; t < frames; ++t) {
      float sum = 0.0f;
      for (int i = 0; i < 400; ++i) sum += (x[i] = s[t * 160 + i]);
      const float mean = sum / 400.0f;
      for (float& v : x) v -= mean;
      for (int i = 399; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
      x[0] -= 0.97f * x[0];
      for (int i = 0; i < 512; ++i) {
        buf_[i][0] = i < 400 ? x[i] * window_[i] : 0.0f;
        buf_[i][1] = 0.0f;
      }
      fftwf_execute(plan_);
      for (int k = 0; k < 256; ++k) p[k] = buf_[k][0] * buf_[k][0] + buf_[k][1] * buf_[k][1];
      for (int m = 0; m < 80; ++m) {
        float e = 0.0f;
        for (int k = 0; k < 256; ++k) e += weights_[m * 256 + k] * p[k];
        out[t * 80 + m] = std::log(std::isnan(e) ? 1.1920929e-7f : std::max(e, 1.1920929e-7f));
      }
    }
    return out;
  }

 private:
  std::vector<float> window_, weights_;
  fftwf_complex* buf_;
  fftwf_plan plan_;
};

void BM_FbankLiteral(benchmark::State& state) {
  LiteralFbank fbank;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 240; ++i) benchmark::DoNotOptimize(fbank.compute(call(i)));
  }
  realtime(state, kHourSeconds);
}
BENCHMARK(BM_FbankLiteral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The numpy reference on five minutes of the speech, in a child process started per iteration
// (its start-up included), with BLAS held to one thread.
void BM_FbankNumpy(benchmark::State& state) {
  const fs::path in = models() / "bench-in.f32", out = models() / "bench-out.f32";
  {
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 5; ++i) {
      f.write(reinterpret_cast<const char*>(minute_of_speech().data()),
              static_cast<std::streamsize>(minute_of_speech().size() * sizeof(float)));
    }
  }
  const std::string cmd = std::string("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '") +
                          ZC_SPEAKER_MODEL_SCRIPT + "' fbank '" + in.string() + "' '" +
                          out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("numpy reference failed");
  }
  realtime(state, 300.0);
}
BENCHMARK(BM_FbankNumpy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

std::shared_ptr<zc_speaker::model::OnnxEmbedder> embedder() {
  const fs::path path = models() / "voice.onnx";
  return zc_speaker::model::OnnxEmbedder::load_verified("bench",
                                                        zc_speaker::model::sha256_file(path), path);
}

// Features, mean removal and the stand-in model (a few reductions over [1, 1498, 80]).
void BM_Embed(benchmark::State& state) {
  const auto model = embedder();
  for (auto _ : state) {
    for (std::size_t i = 0; i < 240; ++i) benchmark::DoNotOptimize(model->embed(call(i)));
  }
  realtime(state, kHourSeconds);
}
BENCHMARK(BM_Embed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CleanRanges(benchmark::State& state) {
  const auto segmenter =
      zc_speaker::segment::Segmenter::load(models() / "segmentation-energy.onnx");
  for (auto _ : state) benchmark::DoNotOptimize(segmenter->clean_ranges(minute_of_speech()));
  realtime(state, 60.0);
}
BENCHMARK(BM_CleanRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
