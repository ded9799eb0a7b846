#pragma once
// ArchiveWav: archived audio as a WAV image that is made while it is read: the header first (its
// lengths known from the segments' STREAMINFO), then the samples of one segment at a time. A long
// recording is thus sent without ever being held whole. The bytes are those of
// zc_audio::encode_wav_with_format over read_archive's samples (and the tail).
// One reader at a time, from any thread; movable, not copyable.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zc_core/sources.hpp"
#include "zc_recorder/segment.hpp"

namespace zc_recorder {

class ArchiveWav {
 public:
  // Plans the image of [from_ms, to_ms) (to the end without `to_ms`) of `segments`, given in
  // index order and cut as read_archive() cuts them, followed by `tail` (samples after the last
  // segment: what a running recording has not written yet). Reads the STREAMINFO of every
  // segment that overlaps the range and decodes none (but one whose STREAMINFO gives no usable
  // sample count). The format is `format` when given (the tail's; every segment must have it),
  // else that of the first segment that contributes samples (16,000 Hz / 16 bits when none
  // does). Throws zc_core::Error: "cannot open {path}: {reason}", "flac decode: {path}: {why}",
  // the format's validation message, "Archive format changed during recording", or the 4 GiB
  // error of zc_audio::wav_header.
  static ArchiveWav open(std::vector<SegmentInfo> segments, std::int64_t from_ms,
                         std::optional<std::int64_t> to_ms,
                         std::optional<zc_core::RecordingFormat> format = std::nullopt,
                         std::vector<float> tail = {});

  ArchiveWav(ArchiveWav&&) noexcept;
  ArchiveWav& operator=(ArchiveWav&&) noexcept;
  ArchiveWav(const ArchiveWav&) = delete;
  ArchiveWav& operator=(const ArchiveWav&) = delete;
  ~ArchiveWav();

  // Bytes of the whole image, header included.
  std::uint64_t size() const;
  // Samples in the image.
  std::uint64_t samples() const;
  zc_core::RecordingFormat format() const;

  // Copies the image's next bytes into `out` and answers how many: out.size() but at the end,
  // 0 once everything was read. A segment is decoded when the bytes before it have been read; at
  // most one segment's samples and a small block of bytes are held. Throws decode_flac()'s
  // errors, "Archive format changed during recording", or "The recording's audio changed while
  // it was being read" when a segment holds other samples than its STREAMINFO promised; after a
  // throw every read throws the same error.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit ArchiveWav(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zc_recorder
