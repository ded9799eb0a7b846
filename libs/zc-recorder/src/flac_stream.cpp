/*
 * Encodes samples as they arrive into a growing memory buffer that the caller can store piece by
 * piece. libFLAC's callbacks write to the sink, which also knows how many bytes the caller has
 * stored and notes each later write below that mark. Samples go through an integer buffer into the
 * encoder, and finishing flushes the rest and goes back to the header. The caller then asks for
 * the noted ranges and, when done, can take the buffer for the next stream.
 */
#include "flac_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "flac_settings.hpp"
#include "zc_core/error.hpp"

namespace zc_recorder {
namespace {

using Sink = FlacStream::Sink;

// The overlap is noted before the bytes change, and only its stored part: with 5000 bytes stored,
// 34 bytes at 8 give {8, 34}, but 34 bytes at 4990 give {4990, 10}.
FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        size_t n, uint32_t, uint32_t, void* client) noexcept {
  auto* s = static_cast<Sink*>(client);
  try {
    // Bytes the caller already stored must be stored again: only STREAMINFO at the end does this.
    if (s->pos < s->stored) s->rewrites.push_back({s->pos, std::min(n, s->stored - s->pos)});
    if (s->pos == s->bytes.size()) {
      s->bytes.insert(s->bytes.end(), buffer, buffer + n);  // frames: appended, never zeroed first
      s->pos += n;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
  } catch (const std::bad_alloc&) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  std::memcpy(s->bytes.data() + s->pos, buffer, n);
  s->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                      void* client) noexcept {
  auto* s = static_cast<Sink*>(client);
  if (offset > s->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  s->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                      void* client) noexcept {
  *offset = static_cast<Sink*>(client)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// zc_audio::pcm_sample() over a block, without its call per sample and its std::trunc (a libm
// call here), which took a tenth of the writer's time: the bounds are integers, so clamping
// before the conversion's own truncation gives the same value as truncating first.
void to_pcm(std::uint16_t bits, std::span<const float> in, std::int32_t* out) {
  // At 16 bits the scale is 32768: 0.5 gives 16384 and 1.0 is clamped to 32767. The sum is done in
  // double because a float cannot hold the upper bound at 32 bits, 2147483647; it would round up
  // and overflow the conversion.
  const auto scale = static_cast<double>(std::uint64_t{1} << (std::clamp<int>(bits, 1, 32) - 1));
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = in[i];
    out[i] = std::isfinite(x) ? static_cast<std::int32_t>(
                                    std::clamp(static_cast<double>(x) * scale, -scale, scale - 1.0))
                              : 0;
  }
}

std::string state_of(const FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

}  // namespace

FlacStream::FlacStream(std::uint32_t sample_rate, std::uint16_t bits, std::size_t expected_bytes,
                       std::vector<std::uint8_t> storage)
    : encoder_(FLAC__stream_encoder_new()), bits_(bits) {
  if (!encoder_) throw zc_core::Error("flac config: cannot create an encoder");
  sink_.bytes = std::move(storage);
  // Drops the old content but keeps the capacity.
  sink_.bytes.clear();
  sink_.bytes.reserve(expected_bytes);
  FLAC__StreamEncoder* e = encoder_.get();
  configure_flac_encoder(e, sample_rate, bits);
  // Writes the stream's header through the callbacks at once, so the sink has to be ready by now.
  // The encoder keeps its address, which rules out moving this object.
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(e, write_cb, seek_cb, tell_cb, nullptr, &sink_);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    std::string why = FLAC__StreamEncoderInitStatusString[init];
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) why += " (" + state_of(e) + ")";
    throw zc_core::Error("flac config: " + why);
  }
}

// Members go in reverse order: the encoder is deleted before the sink it points to.
FlacStream::~FlacStream() = default;

void FlacStream::fail() {
  const auto state = FLAC__stream_encoder_get_state(encoder_.get());
  const char* prefix =
      state == FLAC__STREAM_ENCODER_CLIENT_ERROR || state == FLAC__STREAM_ENCODER_IO_ERROR
          ? "flac write: "
          : "flac encode: ";
  throw zc_core::Error(prefix + state_of(encoder_.get()));
}

void FlacStream::add(std::span<const float> samples) {
  // Only grows, up to 32768 values, and is reused by later calls.
  if (convert_.size() < std::min(samples.size(), kFlacConvertBlock))
    convert_.resize(std::min(samples.size(), kFlacConvertBlock));
  for (std::size_t at = 0; at < samples.size(); at += kFlacConvertBlock) {
    const std::size_t n = std::min(kFlacConvertBlock, samples.size() - at);
    to_pcm(bits_, samples.subspan(at, n), convert_.data());
    const FLAC__int32* channels[1] = {convert_.data()};
    if (!FLAC__stream_encoder_process(encoder_.get(), channels, static_cast<uint32_t>(n))) fail();
  }
}

void FlacStream::finish() {
  if (!FLAC__stream_encoder_finish(encoder_.get())) fail();
  // Reached only on success; a failed finish leaves the stream unfinished.
  finished_ = true;
}

std::vector<FlacStream::Range> FlacStream::stored(std::size_t size) {
  // Moves the mark for later writes; the ranges returned were measured against the earlier one.
  sink_.stored = size;
  return std::exchange(sink_.rewrites, {});
}

// Last call on a stream: the sink loses its bytes while its position stays.
std::vector<std::uint8_t> FlacStream::release() { return std::move(sink_.bytes); }

}  // namespace zc_recorder
