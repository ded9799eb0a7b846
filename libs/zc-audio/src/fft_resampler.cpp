#include "fft_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <map>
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

// exp(i x pi x k / n)
std::complex<double> half_turn(double k, double n) {
  return std::polar(1.0, std::numbers::pi * k / n);
}

// Four complex numbers, interleaved as FFTW keeps them. GCC's vector extension compiles to AVX or
// SSE on x86-64 (see apply()) and to plain scalar code where a target has no vector unit.
typedef float Quad __attribute__((vector_size(32)));
typedef int QuadMask __attribute__((vector_size(32)));
// Bins are handled four at a time: counts round up, the kernels of the extra bins are zero, and
// the spectra have this many zero bins in front for the reversed reads of the last group.
constexpr std::size_t kGroup = 4;

// The kernel of one bin of "out[k] = f[k] x in[k] + g[k] x conj(in[r - k])", laid out for the
// loop in apply(): per group of four bins 32 floats, f's real part twice, f's imaginary part
// signed, then the same for g with the conjugation folded in.
void put_kernel(float* kernel, std::size_t k, std::complex<double> f, std::complex<double> g) {
  float* at = kernel + (k / kGroup) * 32 + (k % kGroup) * 2;
  const auto fr = static_cast<float>(f.real()), fi = static_cast<float>(f.imag());
  const auto gr = static_cast<float>(g.real()), gi = static_cast<float>(g.imag());
  at[0] = fr, at[1] = fr;
  at[8] = -fi, at[9] = fi;
  at[16] = gr, at[17] = -gr;
  at[24] = gi, at[25] = gi;
}

// out[k] = f[k] x in[k] + g[k] x conj(in[r - k]) for k < bins (rounded up to a whole group), with
// the kernel from put_kernel(). `in` holds at least r + 1 numbers and has kGroup zeros before it.
// Built for AVX where the processor has it, chosen at load time; AVX without FMA rounds as SSE
// does, so every processor gives the same samples.
__attribute__((target_clones("avx", "default"))) void apply(const float* kernel, const float* in,
                                                            std::size_t r, std::size_t bins,
                                                            float* out) {
  // Written out in the loop, not in helpers: a function that returns a 32-byte vector would have
  // an ABI of its own in the code built without AVX.
  const QuadMask swap_parts{1, 0, 3, 2, 5, 4, 7, 6};  // real and imaginary parts exchanged
  const QuadMask reverse{6, 7, 4, 5, 2, 3, 0, 1};     // the four numbers in reverse order
  for (std::size_t k = 0; k < bins; k += kGroup, kernel += 32) {
    Quad x, c, f_re, f_im, g_re, g_im;
    std::memcpy(&x, in + 2 * k, sizeof x);
    // in[r - k], in[r - k - 1], in[r - k - 2], in[r - k - 3]
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(r) - static_cast<std::ptrdiff_t>(k) - 3;
    std::memcpy(&c, in + 2 * back, sizeof c);
    c = __builtin_shuffle(c, reverse);
    std::memcpy(&f_re, kernel, sizeof f_re);
    std::memcpy(&f_im, kernel + 8, sizeof f_im);
    std::memcpy(&g_re, kernel + 16, sizeof g_re);
    std::memcpy(&g_im, kernel + 24, sizeof g_im);
    const Quad v = f_re * x + f_im * __builtin_shuffle(x, swap_parts) + g_re * c +
                   g_im * __builtin_shuffle(c, swap_parts);
    std::memcpy(out + 2 * k, &v, sizeof v);
  }
}

// A complex transform of n points, out of place on arrays from fftwf_malloc. Plans of the sizes
// real rate pairs use are made once per process and kept: every stream of the same rates runs the
// same plan (the same arithmetic, so the same samples), and a new stream plans nothing. Executing
// a kept plan on a stream's own arrays of the same alignment needs no lock. Units too large to
// measure get an estimated plan that the caller owns and destroys. Called under the planner lock.
fftwf_plan complex_plan(std::size_t n, int sign, bool owned) {
  static std::map<std::pair<std::size_t, int>, fftwf_plan> kept;
  if (!owned) {
    if (auto it = kept.find({n, sign}); it != kept.end()) return it->second;
  }
  // Measuring overwrites the arrays: plan on scratch ones.
  fftwf_complex* a = fftwf_alloc_complex(n);
  fftwf_complex* b = fftwf_alloc_complex(n);
  fftwf_plan plan = nullptr;
  if (a != nullptr && b != nullptr)
    plan = fftwf_plan_dft_1d(static_cast<int>(n), a, b, sign, owned ? FFTW_ESTIMATE : FFTW_MEASURE);
  fftwf_free(a);
  fftwf_free(b);
  if (plan != nullptr && !owned) kept.emplace(std::pair{n, sign}, plan);
  return plan;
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
  const std::size_t n = unit_in_;
  const std::size_t m = unit_out_;

  const std::size_t kept_group = (kept_bins_ + kGroup - 1) / kGroup * kGroup;
  const std::size_t m_group = (m + kGroup - 1) / kGroup * kGroup;
  try {
    time_in_ = fft_alloc<float>(2 * n);
    spec_in_ = fft_alloc<fftwf_complex>(kGroup + std::max(n + 1, kept_group + 1));
    kept_ = fft_alloc<fftwf_complex>(kGroup + m_group + 1);
    spec_out_ = fft_alloc<fftwf_complex>(m_group);
    time_out_ = fft_alloc<float>(2 * m);
    split_ = fft_alloc<float>(kept_group * 8);
    merge_ = fft_alloc<float>(m_group * 8);
  } catch (...) {
    release();
    throw;
  }
  overlap_.assign(m, 0.0f);
  owns_plans_ = std::max(n, m) > kMeasureLimit;
  {
    std::lock_guard lock(fftw_planner_mutex());
    forward_ = complex_plan(n, FFTW_FORWARD, owns_plans_);
    inverse_ = complex_plan(m, FFTW_BACKWARD, owns_plans_);
  }
  if (forward_ == nullptr || inverse_ == nullptr) {
    release();
    throw zc_core::Error(fmt::format("Cannot resample {} Hz to {} Hz", from_rate, to_rate));
  }

  // Low-pass of unit_in taps centred on unit_in / 2. Its cutoff follows the smaller unit: the
  // output's Nyquist frequency when downsampling, the input's when upsampling, pulled in by half
  // the window's main lobe so that the stop band begins there. Frequencies are in cycles per
  // input sample.
  const double nyquist = 0.5 * static_cast<double>(kept_bins_) / static_cast<double>(n);
  const double cutoff = std::max(nyquist - 4.0 / static_cast<double>(n), 0.5 * nyquist);
  std::vector<double> taps(n);
  double sum = 0.0;
  const double centre = static_cast<double>(n) / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) - centre;
    const double arg = 2.0 * cutoff * t;
    const double sinc =
        t == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    taps[i] = sinc * window_at(i, n);
    sum += taps[i];
  }
  // Unit gain at DC, and the 1 / (2 x unit_in) that the unnormalised transforms leave over.
  const double scale = 1.0 / (sum * 2.0 * static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) time_in_[i] = static_cast<float>(taps[i] * scale);

  // The real transform X of the 2n frames x (the second n zero) from the complex transform Z of
  // the n pairs z[j] = x[2j] + i x[2j + 1], which is time_in_ read as complex numbers:
  //   X[k] = (Z[k] + conj(Z[n - k])) / 2 - i e^(-i pi k / n) (Z[k] - conj(Z[n - k])) / 2.
  // The filter H comes out of the same split; each unit then needs X[k] H[k] only, so the split
  // and the filter fold into two factors per bin.
  const fftwf_complex* z = spec_in_ + kGroup;
  fftwf_execute_dft(forward_, reinterpret_cast<fftwf_complex*>(time_in_), spec_in_ + kGroup);
  const auto z_at = [&](std::size_t i) {
    return std::complex<double>(z[i % n][0], z[i % n][1]);
  };
  const std::complex<double> i1(0.0, 1.0);
  for (std::size_t b = 0; b < kept_bins_; ++b) {
    const std::complex<double> t = i1 * half_turn(-static_cast<double>(b), static_cast<double>(n));
    const std::complex<double> a = 0.5 * (1.0 - t);
    const std::complex<double> c = 0.5 * (1.0 + t);
    std::complex<double> h = a * z_at(b) + c * std::conj(z_at(n - b));
    if (b == 0) h.imag(0.0);  // a real filter's DC bin
    put_kernel(split_, b, h * a, h * c);
  }
  std::memset(time_in_, 0, sizeof(float) * 2 * n);

  // The inverse: the 2m real frames y come out of the complex inverse transform of
  //   W[k] = (Y[k] + conj(Y[m - k])) + i e^(i pi k / m) (Y[k] - conj(Y[m - k])),  k < m,
  // as w[j] = y[2j] + i y[2j + 1]. Y[m] (the Nyquist bin) is never kept, so it is zero.
  for (std::size_t b = 0; b < m; ++b) {
    const std::complex<double> s = i1 * half_turn(static_cast<double>(b), static_cast<double>(m));
    put_kernel(merge_, b, 1.0 + s, 1.0 - s);
  }
}

FftResampler::~FftResampler() {
  release();
}

void FftResampler::release() noexcept {
  if (owns_plans_) {
    std::lock_guard lock(fftw_planner_mutex());
    if (forward_ != nullptr) fftwf_destroy_plan(forward_);
    if (inverse_ != nullptr) fftwf_destroy_plan(inverse_);
  }
  forward_ = inverse_ = nullptr;
  fftwf_free(spec_in_);
  fftwf_free(kept_);
  fftwf_free(spec_out_);
  fftwf_free(time_in_);
  fftwf_free(time_out_);
  fftwf_free(split_);
  fftwf_free(merge_);
  spec_in_ = kept_ = spec_out_ = nullptr;
  time_in_ = time_out_ = split_ = merge_ = nullptr;
}

void FftResampler::feed(const float* in, std::size_t n, float* out) {
  while (n > 0) {
    const std::size_t take = std::min(n, unit_in_ - fill_);
    std::memcpy(time_in_ + fill_, in, sizeof(float) * take);
    fill_ += take;
    in += take;
    n -= take;
    if (fill_ == unit_in_) {
      run_unit(out);
      out += unit_out_;
      fill_ = 0;
    }
  }
}

void FftResampler::run_unit(float* out) {
  const std::size_t n = unit_in_;
  const std::size_t m = unit_out_;
  fftwf_complex* z = spec_in_ + kGroup;
  fftwf_complex* y = kept_ + kGroup;
  // The second half of time_in_ stays zero: an out-of-place forward transform keeps its input.
  fftwf_execute_dft(forward_, reinterpret_cast<fftwf_complex*>(time_in_), z);
  // Z[n] is Z[0], for bin 0's partner.
  z[n][0] = z[0][0];
  z[n][1] = z[0][1];
  // Y[k] = X[k] H[k] for the kept bins; y above them stays zero from the start.
  apply(split_, &z[0][0], n, kept_bins_, &y[0][0]);
  // FFTW's real inverse reads no imaginary part of bin 0; neither does this one.
  y[0][1] = 0.0f;
  apply(merge_, &y[0][0], m, m, &spec_out_[0][0]);
  fftwf_execute_dft(inverse_, spec_out_, reinterpret_cast<fftwf_complex*>(time_out_));
  const float* head = time_out_;
  const float* tail = time_out_ + m;
  float* overlap = overlap_.data();
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    float a[4], b[4];
    std::memcpy(a, head + i, sizeof a);
    std::memcpy(b, overlap + i, sizeof b);
    for (int j = 0; j < 4; ++j) out[i + j] = a[j] + b[j];
    std::memcpy(overlap + i, tail + i, sizeof b);
  }
  for (; i < m; ++i) {
    out[i] = head[i] + overlap[i];
    overlap[i] = tail[i];
  }
}

}  // namespace zc_audio
