#include "zc_recorder/archive_wav.hpp"

#include <FLAC/format.h>
#include <FLAC/metadata.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "sample_offsets.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_recorder/flac.hpp"

namespace zc_recorder {
namespace {

using detail::offset_samples;

constexpr const char* kFormatChanged = "Archive format changed during recording";

// One stretch of the image: a slice of a segment's samples, or the tail (no path).
struct Piece {
  std::string path;
  std::uint64_t total = 0;  // the samples the segment holds, as planned
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct StreamInfo {
  zc_core::RecordingFormat format;
  std::uint64_t total = 0;
};

// A segment's format and sample count from its STREAMINFO, without decoding its audio.
StreamInfo stream_info(const std::string& path) {
  // Opened here first so that a missing file is named for what it is.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw zc_core::Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::fclose(file);
  FLAC__StreamMetadata meta;
  if (!FLAC__metadata_get_streaminfo(path.c_str(), &meta))
    throw zc_core::Error(fmt::format("flac decode: {}: no STREAMINFO", path));
  StreamInfo info{{meta.data.stream_info.sample_rate,
                   static_cast<std::uint16_t>(meta.data.stream_info.bits_per_sample)},
                  meta.data.stream_info.total_samples};
  info.format.validate();
  // No count to trust (unknown, or more than a segment holds): decoding tells, and refuses a
  // file longer than a segment as a read would.
  if (info.total == 0 || info.total > std::uint64_t{info.format.sample_rate} * kSegmentSeconds) {
    info.total = decode_flac(path).samples.size();
  }
  return info;
}

}  // namespace

struct ArchiveWav::State {
  zc_core::RecordingFormat format;
  std::size_t width = 2;  // bytes per sample
  std::uint64_t samples = 0;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> header;
  std::size_t header_at = 0;
  std::vector<Piece> pieces;
  std::size_t next = 0;  // the piece to start next
  std::vector<float> tail;
  std::vector<float> decoded;           // the current segment's samples
  std::span<const float> left;          // what of the current piece is still to be sent
  std::array<std::uint8_t, 4> split{};  // a sample that did not fit the last read whole
  std::size_t split_at = 0;
  std::size_t split_size = 0;
  std::exception_ptr failed;

  // Starts the next piece; false after the last one.
  bool start_next() {
    decoded = {};  // the previous segment goes before the next one is decoded
    left = {};
    if (next == pieces.size()) return false;
    const Piece& piece = pieces[next++];
    if (piece.path.empty()) {
      left = tail;
      return true;
    }
    DecodedAudio audio = decode_flac(piece.path);
    if (zc_core::RecordingFormat{audio.sample_rate, audio.bits} != format)
      throw zc_core::Error(kFormatChanged);
    if (audio.samples.size() != piece.total)
      throw zc_core::Error("The recording's audio changed while it was being read");
    decoded = std::move(audio.samples);
    left = std::span<const float>(decoded).subspan(piece.first, piece.last - piece.first);
    return true;
  }

  std::size_t fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    auto copy = [&](const std::uint8_t* from, std::size_t available) {
      const std::size_t n = std::min(available, out.size() - done);
      std::memcpy(out.data() + done, from, n);
      done += n;
      return n;
    };
    while (done < out.size()) {
      if (header_at < header.size()) {
        header_at += copy(header.data() + header_at, header.size() - header_at);
        continue;
      }
      if (split_at < split_size) {
        split_at += copy(split.data() + split_at, split_size - split_at);
        continue;
      }
      // A segment is started by a read of its own: what came before it is handed over first,
      // and a segment that cannot be read fails the read that reaches it, not the one before.
      if (left.empty() && (done > 0 || !start_next())) break;
      // Whole samples go straight into the reader's buffer; a sample cut by its end waits in
      // `split`.
      const std::size_t whole = std::min((out.size() - done) / width, left.size());
      if (whole == 0) {
        zc_audio::pcm_bytes(left.first(1), format.bits_per_sample, split.data());
        split_at = 0;
        split_size = width;
        left = left.subspan(1);
        continue;
      }
      zc_audio::pcm_bytes(left.first(whole), format.bits_per_sample, out.data() + done);
      done += whole * width;
      left = left.subspan(whole);
    }
    return done;
  }
};

ArchiveWav ArchiveWav::open(std::vector<SegmentInfo> segments, std::int64_t from_ms,
                            std::optional<std::int64_t> to_ms,
                            std::optional<zc_core::RecordingFormat> format,
                            std::vector<float> tail) {
  auto state = std::make_unique<State>();
  if (format) format->validate();
  for (const SegmentInfo& segment : segments) {
    // As read_archive() decides: a segment ending at from_ms may still hold samples there.
    if (segment.end_ms < from_ms) continue;
    if (to_ms && segment.start_ms >= *to_ms) continue;
    const StreamInfo info = stream_info(segment.path);
    const std::uint32_t rate = info.format.sample_rate;
    const std::uint64_t first =
        std::min(offset_samples(from_ms, segment.start_ms, rate), info.total);
    std::uint64_t last = info.total;
    if (to_ms && *to_ms < segment.end_ms)
      last = std::min(info.total, offset_samples(*to_ms, segment.start_ms, rate));
    if (first >= last) continue;
    if (!format) {
      format = info.format;
    } else if (*format != info.format) {
      throw zc_core::Error(kFormatChanged);
    }
    state->pieces.push_back(Piece{segment.path, info.total, first, last});
    state->samples += last - first;
  }
  if (!tail.empty()) {
    state->pieces.push_back(Piece{{}, tail.size(), 0, tail.size()});
    state->samples += tail.size();
    state->tail = std::move(tail);
  }
  state->format = format.value_or(zc_core::RecordingFormat{16000, 16});
  state->width = state->format.bits_per_sample / 8u;
  state->header = zc_audio::wav_header(state->format, state->samples);
  state->size = state->header.size() + state->samples * state->width;
  return ArchiveWav(std::move(state));
}

ArchiveWav::ArchiveWav(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveWav::ArchiveWav(ArchiveWav&&) noexcept = default;
ArchiveWav& ArchiveWav::operator=(ArchiveWav&&) noexcept = default;
ArchiveWav::~ArchiveWav() = default;

std::uint64_t ArchiveWav::size() const {
  return state_->size;
}
std::uint64_t ArchiveWav::samples() const {
  return state_->samples;
}
zc_core::RecordingFormat ArchiveWav::format() const {
  return state_->format;
}

std::size_t ArchiveWav::read(std::span<std::uint8_t> out) {
  State& state = *state_;
  if (state.failed) std::rethrow_exception(state.failed);
  try {
    return state.fill(out);
  } catch (...) {
    state.failed = std::current_exception();
    state.decoded = {};
    state.left = {};
    throw;
  }
}

}  // namespace zc_recorder
