#include "fft_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "zc_audio/fftw_planner.hpp"
#include "zc_core/error.hpp"

namespace zc_audio {
namespace {

// A unit above this (about 20 s at 48 kHz) would only come from a pathological rate pair, for
// example a coprime rate read from a damaged WAV header; refuse it instead of allocating gigabytes.
constexpr std::size_t kMaxUnit = std::size_t{1} << 20;
// Measured plans are worth it for the small units of real rate pairs; large odd sizes would take
// seconds to measure.
constexpr std::size_t kMeasureLimit = 8192;

template <class T>
T* fft_alloc(std::size_t n) {
  void* p = fftwf_malloc(sizeof(T) * std::max<std::size_t>(n, 1));
  if (p == nullptr) throw zc_core::Error("out of memory for the resampler");
  std::memset(p, 0, sizeof(T) * std::max<std::size_t>(n, 1));
  return static_cast<T*>(p);
}

// Blackman-Harris (4 terms, about 92 dB side lobes), periodic form: symmetric about n = len / 2, so
// the filter's delay is exactly half a unit.
double window_at(std::size_t n, std::size_t len) {
  const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(len);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

}  // namespace

FftResampler::FftResampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk,
                           std::size_t sub_chunks) {
  const std::uint64_t g = std::gcd(from_rate, to_rate);
  const std::uint64_t min_in = from_rate / g;
  const std::uint64_t min_out = to_rate / g;
  const std::uint64_t wanted = chunk / std::max<std::size_t>(sub_chunks, 1);
  const std::uint64_t k = std::max<std::uint64_t>((wanted + min_in - 1) / min_in, 1);
  if (k * min_in > kMaxUnit || k * min_out > kMaxUnit) {
    throw zc_core::Error(fmt::format("Cannot resample {} Hz to {} Hz", from_rate, to_rate));
  }
  unit_in_ = static_cast<std::size_t>(k * min_in);
  unit_out_ = static_cast<std::size_t>(k * min_out);
  // Downsampling keeps the bins below the output's Nyquist bin, upsampling all but the input's.
  kept_bins_ = std::min(unit_in_, unit_out_);

  try {
    time_in_ = fft_alloc<float>(2 * unit_in_);
    spec_in_ = fft_alloc<fftwf_complex>(unit_in_ + 1);
    spec_out_ = fft_alloc<fftwf_complex>(unit_out_ + 1);
    time_out_ = fft_alloc<float>(2 * unit_out_);
    filter_ = fft_alloc<fftwf_complex>(kept_bins_);
  } catch (...) {
    release();
    throw;
  }
  overlap_.assign(unit_out_, 0.0f);
  {
    std::lock_guard lock(fftw_planner_mutex());
    const unsigned flags =
        (std::max(unit_in_, unit_out_) <= kMeasureLimit ? FFTW_MEASURE : FFTW_ESTIMATE);
    forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * unit_in_), time_in_, spec_in_, flags);
    inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * unit_out_), spec_out_, time_out_, flags);
  }
  if (forward_ == nullptr || inverse_ == nullptr) {
    release();
    throw zc_core::Error(fmt::format("Cannot resample {} Hz to {} Hz", from_rate, to_rate));
  }

  // Low-pass of unit_in taps centred on unit_in / 2. Its cutoff follows the smaller unit: the
  // output's Nyquist frequency when downsampling, the input's when upsampling, pulled in by half
  // the window's main lobe so that the stop band begins there. Frequencies are in cycles per
  // input sample.
  const double nyquist = 0.5 * static_cast<double>(kept_bins_) / static_cast<double>(unit_in_);
  const double cutoff = std::max(nyquist - 4.0 / static_cast<double>(unit_in_), 0.5 * nyquist);
  std::vector<double> taps(unit_in_);
  double sum = 0.0;
  const double centre = static_cast<double>(unit_in_) / 2.0;
  for (std::size_t n = 0; n < unit_in_; ++n) {
    const double t = static_cast<double>(n) - centre;
    const double arg = 2.0 * cutoff * t;
    const double sinc =
        t == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    taps[n] = sinc * window_at(n, unit_in_);
    sum += taps[n];
  }
  // Unit gain at DC, and the 1 / (2 x unit_in) that FFTW's unnormalised transforms leave over.
  const double scale = 1.0 / (sum * 2.0 * static_cast<double>(unit_in_));
  for (std::size_t n = 0; n < unit_in_; ++n) time_in_[n] = static_cast<float>(taps[n] * scale);
  fftwf_execute(forward_);
  std::memcpy(filter_, spec_in_, sizeof(fftwf_complex) * kept_bins_);
  std::memset(time_in_, 0, sizeof(float) * 2 * unit_in_);
}

FftResampler::~FftResampler() {
  release();
}

void FftResampler::release() noexcept {
  {
    std::lock_guard lock(fftw_planner_mutex());
    if (forward_ != nullptr) fftwf_destroy_plan(forward_);
    if (inverse_ != nullptr) fftwf_destroy_plan(inverse_);
    forward_ = inverse_ = nullptr;
  }
  fftwf_free(time_in_);
  fftwf_free(spec_in_);
  fftwf_free(spec_out_);
  fftwf_free(time_out_);
  fftwf_free(filter_);
  time_in_ = time_out_ = nullptr;
  spec_in_ = spec_out_ = filter_ = nullptr;
}

void FftResampler::feed(const float* in, std::size_t n, std::vector<float>& out) {
  const std::size_t base = out.size();
  out.resize(base + output_for(n));
  float* dst = out.data() + base;
  while (n > 0) {
    const std::size_t take = std::min(n, unit_in_ - fill_);
    std::memcpy(time_in_ + fill_, in, sizeof(float) * take);
    fill_ += take;
    in += take;
    n -= take;
    if (fill_ == unit_in_) {
      run_unit(dst);
      dst += unit_out_;
      fill_ = 0;
    }
  }
}

void FftResampler::run_unit(float* out) {
  // The second half of time_in_ stays zero: an out-of-place real forward transform keeps its input.
  fftwf_execute(forward_);
  for (std::size_t k = 0; k < kept_bins_; ++k) {
    const float ar = spec_in_[k][0], ai = spec_in_[k][1];
    const float br = filter_[k][0], bi = filter_[k][1];
    spec_out_[k][0] = ar * br - ai * bi;
    spec_out_[k][1] = ar * bi + ai * br;
  }
  // The inverse transform overwrites its input, so the dropped bins are cleared every time.
  std::memset(spec_out_ + kept_bins_, 0, sizeof(fftwf_complex) * (unit_out_ + 1 - kept_bins_));
  fftwf_execute(inverse_);
  const float* tail = time_out_ + unit_out_;
  float* overlap = overlap_.data();
  for (std::size_t i = 0; i < unit_out_; ++i) {
    out[i] = time_out_[i] + overlap[i];
    overlap[i] = tail[i];
  }
}

}  // namespace zc_audio
