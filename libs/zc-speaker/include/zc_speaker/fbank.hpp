#pragma once
// Log-mel filterbank features of 16 kHz mono speech: 80 bands every 10 ms, the input of the
// speaker-embedding model. An Fbank is immutable once built and safe to share between threads;
// compute() may run on many threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zc_speaker::fbank {

inline constexpr std::size_t kFrameLength = 400;  // 25 ms
inline constexpr std::size_t kFrameShift = 160;   // 10 ms
inline constexpr std::size_t kBands = 80;
// ln(2^-23): the value of a band without energy.
inline constexpr float kLogFloor = -15.942385f;

class Fbank {
 public:
  // Builds the window, the 80 mel filters (20 Hz to 8000 Hz) and the FFT plan. Cannot fail
  // short of running out of memory.
  Fbank();
  ~Fbank();
  Fbank(const Fbank&) = delete;
  Fbank& operator=(const Fbank&) = delete;

  // Frame-major features of `samples` (16 kHz assumed): band b of frame t at t * 80 + b, one
  // frame per 160 samples from the first 400, trailing samples that fill no frame ignored. Fewer
  // than 400 samples give an empty result. Every value is finite for finite input: band energies
  // are kept between 2^-23 and the largest float before the logarithm.
  std::vector<float> compute(std::span<const float> samples) const;

  // Number of frames compute() gives for `samples` samples.
  static std::size_t frames(std::size_t samples) {
    return samples < kFrameLength ? 0 : (samples - kFrameLength) / kFrameShift + 1;
  }

  struct Plan;

 private:
  std::vector<float> window_;          // 400 coefficients
  std::vector<std::uint32_t> first_;   // per band: its first FFT bin
  std::vector<std::uint32_t> count_;   // per band: its number of bins (within bins 0..255)
  std::vector<std::uint32_t> offset_;  // per band: where its weights start in weights_
  std::vector<float> weights_;         // every band's weights, band after band
  std::shared_ptr<const Plan> plan_;   // the 512-point real FFT, shared by reference count
};

}  // namespace zc_speaker::fbank
