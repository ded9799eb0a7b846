#pragma once
// Cuts mono 16 kHz audio into speech chunks, the unit of transcription, with an energy detector
// against an adaptive noise floor. A Chunker belongs to one recording task: not safe to share
// between threads; chunk_all_with_config() is pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zc_core/config/vad.hpp"

namespace zc_vad {

// A stretch of speech with its lead-in and a trimmed tail of silence. Positions are stream
// positions in milliseconds (samples x 1000 / 16000, rounded down).
struct SpeechChunk {
  std::vector<float> samples;  // mono 16 kHz
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

namespace detail {

// The chunker's lead-in: a ring of the most recent samples, allocated only as it fills.
class PrerollRing {
 public:
  explicit PrerollRing(std::size_t capacity) : capacity_(capacity) {}
  // Appends samples, keeping only the newest `capacity` of them.
  void append(const float* samples, std::size_t n);
  // Appends the held samples, oldest first, to `out`.
  void copy_to(std::vector<float>& out) const;
  void clear() {
    storage_.clear();  // keeps its allocation
    head_ = size_ = 0;
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t capacity_;
  std::vector<float> storage_;  // grows up to capacity_, then wraps
  std::size_t head_ = 0;        // index of the oldest sample
  std::size_t size_ = 0;
};

}  // namespace detail

class Chunker {
 public:
  // `start_position` is the stream offset, in samples, of the first sample that will be pushed.
  explicit Chunker(const zc_core::config::VadConfig& config, std::uint64_t start_position = 0);

  // Judges every whole frame of the samples (together with those left over from the last push)
  // and returns the chunks they close, in stream order: often none. A frame with a NaN sample is
  // not speech and leaves the noise floor as it was. Never fails.
  std::vector<SpeechChunk> push(std::span<const float> samples);

  // Closes the open chunk and returns it when it holds enough speech. Samples short of a frame are
  // appended to it (or dropped when none is open) and still advance the stream position, so audio
  // pushed afterwards keeps its true time. The chunker stays usable: position, noise floor and
  // lead-in are kept.
  std::optional<SpeechChunk> finish();

  // Selects the limits of live local transcription; set by the owner before each push.
  bool live = false;

  std::uint64_t position() const { return position_; }
  float noise_floor() const { return noise_floor_; }
  std::uint64_t frame_len() const { return frame_len_; }
  bool chunk_open() const { return open_; }
  const zc_core::config::VadConfig& config() const { return config_; }

 private:
  void judge(const float* frame, std::vector<SpeechChunk>& out);
  std::optional<SpeechChunk> close_open_chunk();

  std::vector<float> remainder_;
  detail::PrerollRing preroll_;
  std::vector<float> current_;
  bool open_ = false;
  std::uint64_t start_sample_ = 0;
  std::uint64_t speech_samples_ = 0;
  std::uint64_t silence_samples_ = 0;
  zc_core::config::VadConfig config_;
  std::uint64_t frame_len_;
  std::uint64_t position_;
  float noise_floor_;
  // Sample counts of the configured durations.
  std::uint64_t padding_;
  std::uint64_t min_speech_;
  std::uint64_t silence_limit_;
  std::uint64_t live_silence_limit_;
  std::uint64_t max_len_;
  std::uint64_t live_max_len_;
};

// Chunks a whole buffer: a new chunker (not live) at `start_position`, one push, then finish.
std::vector<SpeechChunk> chunk_all_with_config(std::span<const float> samples,
                                               std::uint64_t start_position,
                                               const zc_core::config::VadConfig& config);

}  // namespace zc_vad
