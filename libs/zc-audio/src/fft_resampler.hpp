#pragma once
// The synchronous FFT resampler behind StreamResampler: overlap-add over units of
// k x from/gcd input frames giving k x to/gcd output frames, with a windowed-sinc low-pass applied
// in the frequency domain. Owned by one stream; not safe to share between threads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fftw3.h>

namespace zc_audio {

class FftResampler {
 public:
  // `chunk` input frames are handed over per step, split in `sub_chunks` for sizing the units.
  // Throws zc_core::Error when the unit sizes the rates need are beyond what it supports.
  FftResampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk,
               std::size_t sub_chunks);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::size_t unit_in() const { return unit_in_; }
  std::size_t unit_out() const { return unit_out_; }

  // Output frames that feeding `n` more input frames will produce.
  std::size_t output_for(std::size_t n) const { return (fill_ + n) / unit_in_ * unit_out_; }

  // Takes `n` input frames; writes the output of every unit they complete to `out`, which has
  // room for output_for(n) frames. Frames short of a unit wait inside for the next call.
  void feed(const float* in, std::size_t n, float* out);

 private:
  void run_unit(float* out);
  void release() noexcept;

  // The real transforms of 2 x unit_in and 2 x unit_out frames are done as complex transforms of
  // half their length over the even/odd frame pairs; the split and merge steps that turn one into
  // the other are folded with the filter into per-bin factors computed once.
  std::size_t unit_in_ = 0;
  std::size_t unit_out_ = 0;
  std::size_t kept_bins_ = 0;  // spectrum bins that survive the rate change
  std::size_t fill_ = 0;       // input frames of the current unit so far
  float* time_in_ = nullptr;   // 2 x unit_in: the unit, then zeros for the linear convolution
  // Both spectra below have a few zero bins in front (see apply() in the .cpp).
  fftwf_complex* spec_in_ = nullptr;   // the half-length forward transform Z, and Z[0] again
  fftwf_complex* kept_ = nullptr;      // the filtered spectrum Y, zero above kept_bins
  fftwf_complex* spec_out_ = nullptr;  // unit_out bins into the half-length inverse transform
  float* time_out_ = nullptr;  // 2 x unit_out: this unit's output, then the tail for the next one
  // Per kept bin k: Y[k] = a[k] x Z[k] + b[k] x conj(Z[unit_in - k]), the split of the real
  // transform times the filter.
  float* split_ = nullptr;
  // Per bin k < unit_out: W[k] = p[k] x Y[k] + q[k] x conj(Y[unit_out - k]), the merge into the
  // half-length inverse.
  float* merge_ = nullptr;
  std::vector<float> overlap_;
  // Plans of the half-length transforms: shared by every resampler of the same sizes (executed on
  // this resampler's arrays), or owned when too large to keep.
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
  bool owns_plans_ = false;
};

}  // namespace zc_audio
