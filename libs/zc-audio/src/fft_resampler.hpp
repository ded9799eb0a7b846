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

  // Takes `n` input frames; appends the output of every unit they complete to `out`. Frames short
  // of a unit wait inside for the next call.
  void feed(const float* in, std::size_t n, std::vector<float>& out);

 private:
  void run_unit(float* out);
  void release() noexcept;

  std::size_t unit_in_ = 0;
  std::size_t unit_out_ = 0;
  std::size_t kept_bins_ = 0;  // spectrum bins that survive the rate change
  std::size_t fill_ = 0;       // input frames of the current unit so far
  float* time_in_ = nullptr;   // 2 x unit_in: the unit, then zeros for the linear convolution
  fftwf_complex* spec_in_ = nullptr;
  fftwf_complex* spec_out_ = nullptr;
  float* time_out_ = nullptr;  // 2 x unit_out: this unit's output, then the tail for the next one
  fftwf_complex* filter_ = nullptr;
  std::vector<float> overlap_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

}  // namespace zc_audio
