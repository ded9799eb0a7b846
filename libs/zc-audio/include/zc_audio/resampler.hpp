#pragma once
// Sample-rate conversion of mono f32 audio, mostly to the working rate of 16,000 Hz.
// A StreamResampler is owned by one producer: not safe to share between threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zc_audio {

class FftResampler;

// One resampling stream from a source rate to a target rate. Input is consumed in fixed chunks of
// 10 ms of source audio; each chunk goes through an FFT resampler working on whole units of
// from/gcd and to/gcd frames, so output comes in exact, predictable counts (48 kHz to 16 kHz: 160
// samples per 480 input samples). The resampler's group delay (half an output unit) is kept: the
// first output samples are the filter's run-in. There is no flush; samples short of a chunk wait.
// Movable, not copyable.
class StreamResampler {
 public:
  static constexpr std::uint32_t kTargetRate = 16000;

  // A stream from `from_rate` to 16,000 Hz (same errors as between()).
  explicit StreamResampler(std::uint32_t from_rate);

  // A stream from `from_rate` to `to_rate`. Throws zc_core::Error "Audio sample rates must be
  // positive" when either rate is 0, or an error when no resampler can be built for the pair.
  // Equal rates give a pass-through stream.
  static StreamResampler between(std::uint32_t from_rate, std::uint32_t to_rate);

  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;
  ~StreamResampler();

  // Returns the output completed by these samples (possibly empty). A pass-through stream returns
  // a copy of the input. Never fails.
  std::vector<float> push(std::span<const float> samples);

  std::uint32_t from_rate() const { return from_rate_; }
  std::uint32_t to_rate() const { return to_rate_; }
  // Input frames handed to the resampler per step: 10 ms of source audio, at least 1.
  std::size_t chunk() const { return chunk_; }
  // Input samples waiting for a whole chunk (always fewer than chunk() after push returns).
  std::size_t pending() const { return pending_.size(); }
  // Frames per FFT unit in and out; 0 for a pass-through stream.
  std::size_t unit_in() const;
  std::size_t unit_out() const;

 private:
  StreamResampler(std::uint32_t from_rate, std::uint32_t to_rate);

  std::vector<float> pending_;
  std::unique_ptr<FftResampler> resampler_;
  std::size_t chunk_ = 1;
  std::uint32_t from_rate_ = 0;
  std::uint32_t to_rate_ = 0;
};

// One-shot conversion of a whole buffer to 16,000 Hz: pushes the input and one chunk of silence
// as the flush, then cuts the result to input length x 16000 / from_rate samples (a shorter result
// is returned as it is). Equal rates return the input. Throws as StreamResampler::between().
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t from_rate);

}  // namespace zc_audio
