/*
 * Converts a stream between sample rates by cutting input of any length into whole 10 ms chunks
 * for an FftResampler. Samples short of a chunk wait in pending_, so pushes must come in stream
 * order and may return nothing. The one-shot conversion uses the same stream, then flushes it with
 * zeros and trims the result.
 */
#include "zc_audio/resampler.hpp"

#include <algorithm>

#include "fft_resampler.hpp"
#include "zc_core/error.hpp"

namespace zc_audio {
namespace {
// Each chunk is split in two for sizing the FFT units: units of about 5 ms keep latency low while
// the transforms stay large enough to be efficient.
constexpr std::size_t kSubChunks = 2;
}  // namespace

StreamResampler::StreamResampler(std::uint32_t from_rate)
    : StreamResampler(between(from_rate, kTargetRate)) {}

// chunk_ is at least 1 because push() divides by it. Equal rates leave resampler_ null, which
// makes push() a plain copy.
StreamResampler::StreamResampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : chunk_(std::max<std::size_t>(from_rate / 100, 1)), from_rate_(from_rate), to_rate_(to_rate) {
  if (from_rate != to_rate) {
    resampler_ = std::make_unique<FftResampler>(from_rate, to_rate, chunk_, kSubChunks);
    pending_.reserve(chunk_);
  }
}

StreamResampler StreamResampler::between(std::uint32_t from_rate, std::uint32_t to_rate) {
  // Checked before construction, since sizing the FFT units divides by the reduced input rate.
  if (from_rate == 0 || to_rate == 0) throw zc_core::Error("Audio sample rates must be positive");
  return StreamResampler(from_rate, to_rate);
}

StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

std::size_t StreamResampler::unit_in() const {
  return resampler_ ? resampler_->unit_in() : 0;
}
std::size_t StreamResampler::unit_out() const {
  return resampler_ ? resampler_->unit_out() : 0;
}

std::vector<float> StreamResampler::push(std::span<const float> samples) {
  if (!resampler_) return {samples.begin(), samples.end()};
  // Only whole chunks go to the resampler; what is short of one waits in pending_.
  const std::size_t total = pending_.size() + samples.size();
  const std::size_t consumed = total / chunk_ * chunk_;
  std::vector<float> out(resampler_->output_for(consumed));
  if (consumed > 0) {
    const std::size_t from_pending = std::min(pending_.size(), consumed);
    // Read before feed() changes the fill level; the second feed() continues at this offset.
    const std::size_t first = resampler_->output_for(from_pending);
    resampler_->feed(pending_.data(), from_pending, out.data());
    resampler_->feed(samples.data(), consumed - from_pending, out.data() + first);
    // Nothing is lost: pending_ holds less than a chunk between calls, so it was fed whole.
    pending_.clear();
    samples = samples.subspan(consumed - from_pending);
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return out;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t from_rate) {
  auto stream = StreamResampler::between(from_rate, StreamResampler::kTargetRate);
  if (from_rate == StreamResampler::kTargetRate) return {samples.begin(), samples.end()};
  std::vector<float> out = stream.push(samples);
  // One chunk of zeros is enough to move everything left in pending_ into the resampler.
  const std::vector<float> flush(stream.chunk(), 0.0f);
  const std::vector<float> tail = stream.push(flush);
  out.insert(out.end(), tail.begin(), tail.end());
  const std::uint64_t expected =
      static_cast<std::uint64_t>(samples.size()) * StreamResampler::kTargetRate / from_rate;
  // 1000 samples at 48,000 Hz give 320 + 160 frames, cut to 333; a shorter result is not padded.
  if (out.size() >= expected) out.resize(static_cast<std::size_t>(expected));
  return out;
}

}  // namespace zc_audio
