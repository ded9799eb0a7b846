/*
 * Turns samples into a complete FLAC image in memory and FLAC files back into samples, with
 * libFLAC calling back into plain structs passed as its client pointer. Encoding converts block by
 * block and ends with a seek back into the buffer. Decoding runs in two stages over one shared
 * state: the metadata stage delivers the format, the caller then derives the scale and the length
 * limit from it, and the audio stage uses both for every frame. One decoder refuses a file with
 * any damage, the other keeps the samples before it.
 */
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "flac_settings.hpp"
#include "zc_audio/samples.hpp"
#include "zc_core/error.hpp"
#include "zc_core/sources.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_recorder/segment.hpp"

namespace zc_recorder {
namespace {

constexpr std::size_t kConvertBlock = kFlacConvertBlock;

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// The encoder writes front to back and finally seeks back to complete STREAMINFO.
struct MemoryStream {
  std::vector<std::uint8_t> bytes;
  // Where the next write lands; below bytes.size() after a seek back.
  std::size_t pos = 0;
};

// Called from C code, which an exception must not cross: a failed allocation becomes a status, and
// encode_flac turns that into a "flac write" error.
FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        size_t n, uint32_t, uint32_t, void* client) noexcept {
  auto* m = static_cast<MemoryStream*>(client);
  try {
    // Grows only. After a seek back the write replaces bytes in place: 34 bytes at position 8 of a
    // 5000-byte stream leave its size at 5000.
    if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
  } catch (const std::bad_alloc&) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  std::memcpy(m->bytes.data() + m->pos, buffer, n);
  m->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                      void* client) noexcept {
  auto* m = static_cast<MemoryStream*>(client);
  // An offset equal to the size is valid: the next write then appends.
  if (offset > m->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  m->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                      void* client) noexcept {
  *offset = static_cast<MemoryStream*>(client)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::string encoder_state(const FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

constexpr const char* kFrameMismatch = "frame format differs from STREAMINFO";
constexpr const char* kTooLong = "longer than an archive segment";
constexpr const char* kOutOfPlace = "a damaged frame or one out of place";

// Shared by the callbacks and the function that drives the decoder. `scale` and `limit` stay 0
// until that function sets them between the two stages; with a limit of 0 every frame holding
// samples would be refused as too long.
struct DecodeState {
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t channels = 0;
  std::uint64_t total = 0;  // 0: unknown
  bool have_info = false;
  float scale = 0.0f;
  std::uint64_t limit = 0;  // the most samples a segment at this rate holds
  std::vector<float> samples;
  // Only the first error is kept. The error callback cannot stop libFLAC, so whoever drives the
  // decoder has to look here even after a call that succeeded.
  std::optional<FLAC__StreamDecoderErrorStatus> error;
  const char* refused = nullptr;  // why the write callback stopped decoding
  bool out_of_memory = false;
  // Reading what an interrupted write left: stop before the first frame after a damaged one or
  // not where the samples so far end, and keep what came before.
  bool prefix = false;
};

FLAC__StreamDecoderWriteStatus decode_write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                               const FLAC__int32* const buffer[],
                                               void* client) noexcept {
  auto* s = static_cast<DecodeState*>(client);
  // libFLAC hands over sample numbers counted from the stream's start. With two frames of 4096
  // held, the next must start at 8192; one at 12288 would close a gap silently and shift all later
  // audio.
  if (s->prefix && (s->error || frame->header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ||
                    frame->header.number.sample_number != s->samples.size())) {
    s->refused = kOutOfPlace;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // The scale comes from STREAMINFO: a frame of another depth would decode far outside [-1, 1).
  if (frame->header.bits_per_sample != s->bits || frame->header.channels != s->channels) {
    s->refused = kFrameMismatch;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  std::size_t n = frame->header.blocksize;
  // A known total cuts a frame that runs past it: with a total of 10000 and 8192 samples held, a
  // frame of 4096 gives 1808. Once the total is reached, further frames add nothing.
  if (s->total > 0) {
    const std::uint64_t left = s->total > s->samples.size() ? s->total - s->samples.size() : 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
  }
  // Frames of constant samples cost a few bytes each: a small file can hold hours of audio.
  if (s->samples.size() + n > s->limit) {
    s->refused = kTooLong;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  try {
    const std::size_t base = s->samples.size();
    s->samples.resize(base + n);
    const FLAC__int32* in = buffer[0];
    float* out = s->samples.data() + base;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * s->scale;
  } catch (const std::bad_alloc&) {
    s->out_of_memory = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs before the first frame is delivered, so the write callback can compare each frame with
// these values.
void decode_metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta,
                        void* client) noexcept {
  auto* s = static_cast<DecodeState*>(client);
  if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->rate = meta->data.stream_info.sample_rate;
  s->bits = static_cast<std::uint16_t>(meta->data.stream_info.bits_per_sample);
  s->channels = meta->data.stream_info.channels;
  s->total = meta->data.stream_info.total_samples;
  s->have_info = true;
}

void decode_error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                     void* client) noexcept {
  auto* s = static_cast<DecodeState*>(client);
  if (!s->error) s->error = status;
}

}  // namespace

// The image is complete only after the finish call below; every failure throws, and the encoder is
// freed by its owner on each path.
std::vector<std::uint8_t> encode_flac(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::uint16_t bits) {
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc(FLAC__stream_encoder_new());
  if (!enc) throw zc_core::Error("flac config: cannot create an encoder");
  FLAC__StreamEncoder* e = enc.get();
  configure_flac_encoder(e, sample_rate, bits);
  FLAC__stream_encoder_set_total_samples_estimate(e, samples.size());

  MemoryStream out;
  // Compressed audio is rarely larger than its PCM; one reservation avoids regrowing the buffer.
  out.bytes.reserve(samples.size() * ((bits + 7u) / 8u) + 8192);
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(e, write_cb, seek_cb, tell_cb, nullptr, &out);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    std::string why = FLAC__StreamEncoderInitStatusString[init];
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
      why += " (" + encoder_state(e) + ")";
    throw zc_core::Error("flac config: " + why);
  }

  // Sized for short input too. With no samples the block is empty, the loop is skipped and
  // finishing still yields a valid stream without frames.
  std::vector<FLAC__int32> block(std::min(samples.size(), kConvertBlock));
  // Blocks of 32768 samples: 100000 samples go in as three full blocks and one of 1696.
  for (std::size_t at = 0; at < samples.size(); at += kConvertBlock) {
    const std::size_t n = std::min(kConvertBlock, samples.size() - at);
    for (std::size_t i = 0; i < n; ++i) block[i] = zc_audio::pcm_sample(bits, samples[at + i]);
    const FLAC__int32* channels[1] = {block.data()};
    if (!FLAC__stream_encoder_process(e, channels, static_cast<uint32_t>(n))) {
      // A client error means that a callback refused, here for lack of memory, so it is reported
      // as a write failure and not as an encoding one.
      const auto state = FLAC__stream_encoder_get_state(e);
      const char* prefix =
          state == FLAC__STREAM_ENCODER_CLIENT_ERROR ? "flac write: " : "flac encode: ";
      throw zc_core::Error(prefix + encoder_state(e));
    }
  }
  // Encodes the samples still waiting for a full frame, then seeks back to STREAMINFO, so the
  // write and seek callbacks still run here and can still fail.
  if (!FLAC__stream_encoder_finish(e)) {
    const auto state = FLAC__stream_encoder_get_state(e);
    const char* prefix =
        state == FLAC__STREAM_ENCODER_CLIENT_ERROR || state == FLAC__STREAM_ENCODER_IO_ERROR
            ? "flac write: "
            : "flac encode: ";
    throw zc_core::Error(prefix + encoder_state(e));
  }
  // The move is needed: a member of a local is not moved implicitly, and the whole image would be
  // copied.
  return std::move(out.bytes);
}

namespace {

using Decoder = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// The decoder keeps a pointer to `state`, which therefore has to outlive it. Both callers declare
// the state first, so it is destroyed last.
Decoder open_decoder(const std::filesystem::path& path, DecodeState& state) {
  Decoder dec(FLAC__stream_decoder_new());
  if (!dec) throw zc_core::Error("flac decode: cannot create a decoder");
  // Without the MD5 check, damage shows through the frame checks that libFLAC reports to the error
  // callback.
  FLAC__stream_decoder_set_md5_checking(dec.get(), false);
  const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_file(
      dec.get(), path.c_str(), decode_write_cb, decode_metadata_cb, decode_error_cb, &state);
  if (init == FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE) {
    throw zc_core::Error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    throw zc_core::Error(fmt::format("flac decode: {}: {}", path.string(),
                                     FLAC__StreamDecoderInitStatusString[init]));
  }
  return dec;
}

}  // namespace

DecodedAudio decode_flac(const std::filesystem::path& path) {
  DecodeState state;
  const Decoder dec = open_decoder(path, state);
  FLAC__StreamDecoder* d = dec.get();
  const auto fail = [&](std::string_view why) {
    throw zc_core::Error(fmt::format("flac decode: {}: {}", path.string(), why));
  };
  if (!FLAC__stream_decoder_process_until_end_of_metadata(d)) {
    fail(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(d)]);
  }
  // Tested apart from the result above, as libFLAC can report an error and still go on to the end
  // of the metadata.
  if (state.error) fail(FLAC__StreamDecoderErrorStatusString[*state.error]);
  if (!state.have_info) fail("no STREAMINFO");
  zc_core::RecordingFormat{state.rate, state.bits}.validate();
  // Maps full scale to [-1, 1): at 16 bits the factor is 1/32768, so -32768 becomes -1.0 and 16384
  // becomes 0.5.
  state.scale = 1.0f / static_cast<float>(std::ldexp(1.0, state.bits - 1));
  state.limit = std::uint64_t{state.rate} * kSegmentSeconds;
  // Checked before the reservation below, so that a count in the header cannot ask for more memory
  // than one segment needs.
  if (state.total > state.limit) fail(kTooLong);
  state.samples.reserve(static_cast<std::size_t>(state.total));  // at most one segment
  // An abort by the write callback also ends up here. Its own reasons come first because the
  // decoder's state would only say that it was aborted.
  if (!FLAC__stream_decoder_process_until_end_of_stream(d)) {
    if (state.out_of_memory) throw std::bad_alloc();
    if (state.refused != nullptr) fail(state.refused);
    fail(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(d)]);
  }
  // libFLAC skips damaged frames and goes on; a segment with a hole is not a good read.
  if (state.error) fail(FLAC__StreamDecoderErrorStatusString[*state.error]);
  return DecodedAudio{state.rate, state.bits, std::move(state.samples)};
}

// Unlike decode_flac, an unusable header gives an empty result instead of an error, which the
// caller reads as nothing to recover. A file that cannot be opened and a lack of memory still
// throw, so they are not mistaken for an empty recording.
DecodedAudio decode_flac_prefix(const std::filesystem::path& path) {
  DecodeState state;
  state.prefix = true;
  const Decoder dec = open_decoder(path, state);
  FLAC__StreamDecoder* d = dec.get();
  if (!FLAC__stream_decoder_process_until_end_of_metadata(d) || state.error || !state.have_info)
    return {};
  try {
    zc_core::RecordingFormat{state.rate, state.bits}.validate();
  } catch (const zc_core::Error&) {
    return {};
  }
  state.scale = 1.0f / static_cast<float>(std::ldexp(1.0, state.bits - 1));
  // The declared total is not compared with this limit or used to reserve memory; the write
  // callback enforces the limit as frames arrive.
  state.limit = std::uint64_t{state.rate} * kSegmentSeconds;
  // Damage, a frame out of place or the segment's end stop it; the frames before it count.
  if (!FLAC__stream_decoder_process_until_end_of_stream(d) && state.out_of_memory)
    throw std::bad_alloc();
  return DecodedAudio{state.rate, state.bits, std::move(state.samples)};
}

}  // namespace zc_recorder
