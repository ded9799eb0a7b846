#pragma once
// Writes a recording's audio as 60-second FLAC segments (000000.flac, 000001.flac, ...), each
// first written as "<name>.part" and renamed when complete. Owned by the recording's archive
// writer thread: not safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_core/sources.hpp"
#include "zc_recorder/segment.hpp"

namespace zc_recorder {

// A failed segment write in a push that had already completed other segments: those are written
// and renamed, so they are handed back here for indexing rather than lost with the error.
class SegmentWriteError : public zc_core::Error {
 public:
  SegmentWriteError(const std::string& message, std::vector<SegmentInfo> completed)
      : zc_core::Error(message), completed(std::move(completed)) {}
  std::vector<SegmentInfo> completed;
};

class SegmentWriter {
 public:
  // Validates the format (its "Unsupported recording ..." errors), then creates `dir` itself
  // (not its parents) as an owner-only folder; an existing folder is an error. Segments are
  // numbered from `first_index`; `first_sample` is the stream position of the first sample.
  SegmentWriter(std::filesystem::path dir, std::int64_t first_index, std::uint64_t first_sample,
                zc_core::RecordingFormat format);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Buffers samples (in the recording's format) and writes every segment they complete; returns
  // those segments, often none. On a failed write it throws at once: the rest of the input is not
  // buffered and the full buffer is kept, so the next push or finish writes it first. Segments
  // completed earlier in the same call come with the error as SegmentWriteError::completed.
  std::vector<SegmentInfo> push(std::span<const float> samples);

  // Writes the buffered rest as the last, shorter segment; none when nothing is buffered.
  // On failure throws and keeps the buffer.
  std::optional<SegmentInfo> finish();

  // Writes the buffer as the next segment and returns it. On failure throws zc_core::Error (an
  // I/O error may leave the ".part" file) and keeps the buffer.
  SegmentInfo write_current();

  const std::filesystem::path& dir() const { return dir_; }
  std::size_t buffered() const { return buffer_.size(); }
  // The samples buffered for the open segment, not yet written; valid until the next push.
  std::span<const float> buffered_samples() const { return buffer_; }
  std::int64_t next_index() const { return next_index_; }
  std::uint64_t segment_start() const { return segment_start_; }
  // Samples per full segment: 60 s at the recording's rate.
  std::size_t segment_samples() const {
    return static_cast<std::size_t>(format_.sample_rate) * kSegmentSeconds;
  }

 private:
  std::filesystem::path dir_;
  std::vector<float> buffer_;
  zc_core::RecordingFormat format_;
  std::int64_t next_index_;
  std::uint64_t segment_start_;
};

}  // namespace zc_recorder
