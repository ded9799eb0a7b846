#pragma once
// FlacStream: one segment's FLAC stream, encoded as its samples arrive and kept in memory, so that
// the segment writer can append what is new to the segment's file and, once the stream is
// finished, copy the bytes the encoder went back to complete (STREAMINFO). Used by one writer at a
// time; not safe to share between threads.
#include <FLAC/stream_encoder.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zc_recorder {

class FlacStream {
 public:
  // A byte range of the stream.
  struct Range {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  // Starts a stream (its header is in bytes() at once) in `storage`, whose capacity is kept and
  // grown to `expected_bytes`. Throws zc_core::Error "flac config: ..." when libFLAC refuses.
  FlacStream(std::uint32_t sample_rate, std::uint16_t bits, std::size_t expected_bytes,
             std::vector<std::uint8_t> storage = {});
  ~FlacStream();
  FlacStream(const FlacStream&) = delete;
  FlacStream& operator=(const FlacStream&) = delete;

  // Encodes samples as zc_audio::pcm_sample() integers: every whole block becomes a frame in
  // bytes(), the rest waits for more. Throws zc_core::Error "flac encode: ..." or
  // "flac write: ..."; the stream is unusable after that.
  void add(std::span<const float> samples);
  // Encodes the last frame and completes STREAMINFO (sample count, frame sizes, MD5). Throws as
  // add().
  void finish();
  bool finished() const { return finished_; }

  const std::vector<std::uint8_t>& bytes() const { return sink_.bytes; }
  // Tells the stream that its first `size` bytes are stored; returns the ranges below that mark
  // which the encoder rewrote since the previous call (the caller stores them again) and forgets
  // them.
  std::vector<Range> stored(std::size_t size);
  // The byte buffer, for the next stream.
  std::vector<std::uint8_t> release();

  struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    std::size_t stored = 0;  // bytes the caller has stored
    std::vector<Range> rewrites;
  };

 private:
  struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
  };

  [[noreturn]] void fail();

  Sink sink_;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder_;
  std::uint16_t bits_;
  std::vector<std::int32_t> convert_;
  bool finished_ = false;
};

}  // namespace zc_recorder
