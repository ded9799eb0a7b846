#include "zc_speaker/fbank.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>

#include "zc_audio/fftw_planner.hpp"

namespace zc_speaker::fbank {
namespace {

constexpr int kFftSize = 512;
constexpr std::size_t kBins = 256;  // bins 0..255; the Nyquist bin is not used
constexpr double kSampleRate = 16000.0;
constexpr float kPreEmphasis = 0.97f;
constexpr float kEnergyFloor = std::numeric_limits<float>::epsilon();  // 2^-23
constexpr float kEnergyCeiling = std::numeric_limits<float>::max();

double mel(double hz) {
  return 1127.0 * std::log(1.0 + hz / 700.0);
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

// SIMD-aligned like the arrays the plan was made for, which fftwf_execute_dft_r2c requires.
template <class T>
FftwBuffer<T> fftw_buffer(std::size_t n) {
  auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * n));
  if (p == nullptr) throw std::bad_alloc();
  std::fill_n(reinterpret_cast<char*>(p), sizeof(T) * n, 0);
  return FftwBuffer<T>(p);
}

}  // namespace

// One 512-point real-to-complex plan. Made and destroyed under the process's planner lock; run
// with fftwf_execute_dft_r2c on each caller's own buffers, which needs no lock.
struct Fbank::Plan {
  fftwf_plan plan = nullptr;

  Plan() {
    auto in = fftw_buffer<float>(kFftSize);
    auto out = fftw_buffer<fftwf_complex>(kFftSize / 2 + 1);
    std::lock_guard lock(zc_audio::fftw_planner_mutex());
    plan = fftwf_plan_dft_r2c_1d(kFftSize, in.get(), out.get(), FFTW_MEASURE);
    if (plan == nullptr) throw std::bad_alloc();
  }
  ~Plan() {
    std::lock_guard lock(zc_audio::fftw_planner_mutex());
    fftwf_destroy_plan(plan);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

Fbank::Fbank() : window_(kFrameLength) {
  for (std::size_t i = 0; i < kFrameLength; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(kFrameLength - 1));
    window_[i] = static_cast<float>(std::pow(hann, 0.85));
  }

  // Triangular bands, equally spaced on the mel scale between 20 Hz and 8000 Hz; a bin belongs
  // to a band when its mel value lies strictly between the band's edges.
  const double low = mel(20.0);
  const double step = (mel(kSampleRate / 2.0) - low) / static_cast<double>(kBands + 1);
  for (std::size_t m = 0; m < kBands; ++m) {
    const double left = low + step * static_cast<double>(m);
    const double centre = left + step;
    const double right = centre + step;
    first_.push_back(0);
    count_.push_back(0);
    offset_.push_back(static_cast<std::uint32_t>(weights_.size()));
    for (std::size_t k = 0; k < kBins; ++k) {
      const double v = mel(static_cast<double>(k) * kSampleRate / kFftSize);
      if (!(left < v && v < right)) continue;
      if (count_.back() == 0) first_.back() = static_cast<std::uint32_t>(k);
      ++count_.back();
      weights_.push_back(static_cast<float>(v <= centre ? (v - left) / (centre - left)
                                                        : (right - v) / (right - centre)));
    }
  }
  plan_ = std::make_shared<const Plan>();
}

Fbank::~Fbank() = default;

std::vector<float> Fbank::compute(std::span<const float> samples) const {
  const std::size_t frames_n = frames(samples.size());
  if (frames_n == 0) return {};
  std::vector<float> out(frames_n * kBands);
  auto in = fftw_buffer<float>(kFftSize);  // the tail past 400 stays zero
  auto spectrum = fftw_buffer<fftwf_complex>(kFftSize / 2 + 1);
  float power[kBins];
  const float* w = window_.data();

  for (std::size_t t = 0; t < frames_n; ++t) {
    const float* s = samples.data() + t * kFrameShift;
    // The frame's mean, summed in eight interleaved lanes: the order of additions differs from a
    // plain loop only in rounding, far below what the features resolve.
    float lanes[8] = {};
    for (std::size_t i = 0; i < kFrameLength; i += 8) {
      for (std::size_t l = 0; l < 8; ++l) lanes[l] += s[i + l];
    }
    const float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                      ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    const float mean = sum / static_cast<float>(kFrameLength);

    // DC removal, pre-emphasis against the previous DC-free sample, window.
    const float x0 = s[0] - mean;
    in[0] = (x0 - kPreEmphasis * x0) * w[0];
    for (std::size_t i = 1; i < kFrameLength; ++i) {
      in[i] = ((s[i] - mean) - kPreEmphasis * (s[i - 1] - mean)) * w[i];
    }

    fftwf_execute_dft_r2c(plan_->plan, in.get(), spectrum.get());
    for (std::size_t k = 0; k < kBins; ++k) {
      power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    }

    float* row = out.data() + t * kBands;
    for (std::size_t m = 0; m < kBands; ++m) {
      const float* weight = weights_.data() + offset_[m];
      const float* p = power + first_[m];
      float energy = 0.0f;
      for (std::uint32_t j = 0; j < count_[m]; ++j) energy += weight[j] * p[j];
      // NaN (from non-finite input) takes the floor; infinity (from huge samples) the ceiling.
      energy = std::isnan(energy) ? kEnergyFloor : std::clamp(energy, kEnergyFloor, kEnergyCeiling);
      row[m] = std::log(energy);
    }
  }
  return out;
}

}  // namespace zc_speaker::fbank
