#include "zc_vad/chunker.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zc_vad {
namespace {

constexpr std::uint64_t kSamplesPerMs = 16;
// Open chunks reserve their expected length up front, but never more than this (about 65 s).
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 20;

// max(ms, 0) x 16, saturating: a configured duration can be any 64-bit value.
std::uint64_t ms_to_samples(std::int64_t ms) {
  if (ms <= 0) return 0;
  const auto v = static_cast<std::uint64_t>(ms);
  if (v > std::numeric_limits<std::uint64_t>::max() / kSamplesPerMs) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return v * kSamplesPerMs;
}

// samples x 1000 / 16000 without the overflow of the product.
std::uint64_t samples_to_ms(std::uint64_t samples) {
  return samples / kSamplesPerMs;
}

}  // namespace

void detail::PrerollRing::append(const float* samples, std::size_t n) {
  if (capacity_ == 0) return;
  if (n >= capacity_) {
    storage_.assign(samples + (n - capacity_), samples + n);
    head_ = 0;
    size_ = capacity_;
    return;
  }
  // Until the storage reaches its capacity the ring has not wrapped: head_ is 0.
  if (storage_.size() < capacity_) {
    const std::size_t grow = std::min(n, capacity_ - storage_.size());
    storage_.insert(storage_.end(), samples, samples + grow);
    size_ = storage_.size();
    samples += grow;
    n -= grow;
    if (n == 0) return;
  }
  // Full ring: overwrite the oldest samples.
  std::size_t tail = (head_ + size_) % capacity_;
  while (n > 0) {
    const std::size_t run = std::min(n, capacity_ - tail);
    std::memcpy(storage_.data() + tail, samples, run * sizeof(float));
    samples += run;
    n -= run;
    tail = (tail + run) % capacity_;
    const std::size_t grown = std::min(run, capacity_ - size_);
    size_ += grown;
    head_ = (head_ + (run - grown)) % capacity_;
  }
}

void detail::PrerollRing::copy_to(std::vector<float>& out) const {
  const std::size_t first = std::min(size_, storage_.size() - head_);
  out.insert(out.end(), storage_.begin() + static_cast<std::ptrdiff_t>(head_),
             storage_.begin() + static_cast<std::ptrdiff_t>(head_ + first));
  out.insert(out.end(), storage_.begin(),
             storage_.begin() + static_cast<std::ptrdiff_t>(size_ - first));
}

Chunker::Chunker(const zc_core::config::VadConfig& config, std::uint64_t start_position)
    : preroll_(static_cast<std::size_t>(ms_to_samples(config.padding_ms))),
      config_(config),
      frame_len_(ms_to_samples(std::max<std::int64_t>(config.window_ms, 1))),
      position_(start_position),
      noise_floor_(config.rms_floor),
      padding_(ms_to_samples(config.padding_ms)),
      min_speech_(ms_to_samples(config.min_speech_ms)),
      silence_limit_(ms_to_samples(config.silence_ms)),
      live_silence_limit_(ms_to_samples(config.live_local_silence_ms)),
      max_len_(ms_to_samples(config.max_chunk_ms)),
      live_max_len_(ms_to_samples(config.live_local_max_ms)) {}

std::vector<SpeechChunk> Chunker::push(std::span<const float> samples) {
  std::vector<SpeechChunk> out;
  const std::size_t frame = static_cast<std::size_t>(frame_len_);
  if (!remainder_.empty()) {
    const std::size_t need = frame - remainder_.size();
    if (samples.size() < need) {
      remainder_.insert(remainder_.end(), samples.begin(), samples.end());
      return out;
    }
    remainder_.insert(remainder_.end(), samples.begin(),
                      samples.begin() + static_cast<std::ptrdiff_t>(need));
    judge(remainder_.data(), out);
    remainder_.clear();
    samples = samples.subspan(need);
  }
  while (samples.size() >= frame) {
    judge(samples.data(), out);
    samples = samples.subspan(frame);
  }
  remainder_.insert(remainder_.end(), samples.begin(), samples.end());
  return out;
}

void Chunker::judge(const float* frame, std::vector<SpeechChunk>& out) {
  const std::size_t n = static_cast<std::size_t>(frame_len_);
  const std::uint64_t frame_start = position_;
  position_ += frame_len_;

  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += frame[i] * frame[i];
  const float rms = std::sqrt(sum / static_cast<float>(frame_len_));
  const float threshold = std::max(noise_floor_ * config_.noise_multiplier, config_.rms_floor);
  const bool speech = rms > threshold;  // a NaN level is never speech

  if (speech && !open_) {
    current_.clear();
    const std::uint64_t expected = (live ? live_max_len_ : max_len_) + frame_len_;
    current_.reserve(static_cast<std::size_t>(std::min(expected, kMaxReserve)));
    preroll_.copy_to(current_);
    current_.insert(current_.end(), frame, frame + n);
    start_sample_ = frame_start - preroll_.size();
    speech_samples_ = frame_len_;
    silence_samples_ = 0;
    open_ = true;
    preroll_.append(frame, n);
    return;
  }
  if (!speech) {
    const float coefficient = rms < noise_floor_ ? config_.noise_fall : config_.noise_rise;
    const float moved = rms * coefficient + noise_floor_ * (1.0f - coefficient);
    // A frame holding a NaN or infinite sample says nothing about the noise. Taking its level in
    // would leave the floor NaN, and no frame could ever be speech again.
    if (std::isfinite(moved)) {
      noise_floor_ = std::max(moved, config_.rms_floor * config_.noise_floor_ratio);
    }
  }
  if (open_) {
    current_.insert(current_.end(), frame, frame + n);
    if (speech) {
      speech_samples_ += frame_len_;
      silence_samples_ = 0;
    } else {
      silence_samples_ += frame_len_;
    }
    const std::uint64_t silence_limit = live ? live_silence_limit_ : silence_limit_;
    const std::uint64_t max_len = live ? live_max_len_ : max_len_;
    const bool by_length = current_.size() >= max_len;
    if (by_length || silence_samples_ >= silence_limit) {
      if (auto chunk = close_open_chunk()) out.push_back(std::move(*chunk));
      // A live chunk cut by length in the middle of speech: the next one starts exactly where
      // this one ended, with no repeated lead-in.
      if (speech && silence_samples_ < silence_limit && by_length && live) {
        preroll_.clear();
        return;
      }
    }
  }
  preroll_.append(frame, n);
}

std::optional<SpeechChunk> Chunker::close_open_chunk() {
  open_ = false;
  if (speech_samples_ < min_speech_) {
    current_.clear();  // keeps the capacity for the next chunk
    return std::nullopt;
  }
  std::uint64_t kept = current_.size();
  if (silence_samples_ > padding_) {
    const std::uint64_t excess = silence_samples_ - padding_;
    kept = kept > excess ? kept - excess : 0;
  }
  current_.resize(static_cast<std::size_t>(kept));
  SpeechChunk chunk{std::move(current_), samples_to_ms(start_sample_),
                    samples_to_ms(start_sample_ + kept)};
  current_ = {};
  return chunk;
}

std::optional<SpeechChunk> Chunker::finish() {
  std::vector<float> rest;
  rest.swap(remainder_);
  if (open_) current_.insert(current_.end(), rest.begin(), rest.end());
  // The leftover samples were consumed: they count in the stream position and belong to the
  // lead-in of what follows, so later chunks keep their true time.
  preroll_.append(rest.data(), rest.size());
  position_ += rest.size();
  if (!open_) return std::nullopt;
  return close_open_chunk();
}

std::vector<SpeechChunk> chunk_all_with_config(std::span<const float> samples,
                                               std::uint64_t start_position,
                                               const zc_core::config::VadConfig& config) {
  Chunker chunker(config, start_position);
  std::vector<SpeechChunk> chunks = chunker.push(samples);
  if (auto last = chunker.finish()) chunks.push_back(std::move(*last));
  return chunks;
}

}  // namespace zc_vad
