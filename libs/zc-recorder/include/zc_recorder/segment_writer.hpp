#pragma once
// Writes a recording's audio as 60-second FLAC segments (000000.flac, 000001.flac, ...). The open
// segment is encoded as it grows and its frames reach "<name>.part" every kFlushSeconds of audio,
// made durable there, so that a crash loses at most that much and the frame being filled; once
// complete, the file gets its STREAMINFO and is renamed, and the folder is synced so that the
// rename lasts too. Owned by the recording's archive writer
// thread: not safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Seconds of audio between two flushes of the open segment's frames to its ".part" file.
inline constexpr std::uint32_t kFlushSeconds = 5;

class SegmentWriter {
 public:
  // Validates the format (its "Unsupported recording ..." errors), then creates `dir` itself
  // (not its parents) as an owner-only folder; an existing folder is an error. Segments are
  // numbered from `first_index`; `first_sample` is the stream position of the first sample.
  SegmentWriter(std::filesystem::path dir, std::int64_t first_index, std::uint64_t first_sample,
                zc_core::RecordingFormat format);

  SegmentWriter(SegmentWriter&&) noexcept;
  SegmentWriter& operator=(SegmentWriter&&) noexcept;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;
  // A segment still open stays as its ".part" file, as a crash would leave it.
  ~SegmentWriter();

  // Adds samples (in the recording's format) to the open segment, flushes its frames at every
  // kFlushSeconds boundary of the segment and writes every segment the samples complete; returns
  // those segments, often none. On a failed write it throws at once: the samples up to the
  // failure stay buffered, the rest of the input is not taken, and the next push or finish writes
  // the buffered samples first (the ".part" file starts over). Segments completed earlier in the
  // same call come with the error as SegmentWriteError::completed.
  std::vector<SegmentInfo> push(std::span<const float> samples);

  // Writes the buffered rest as the last, shorter segment; none when nothing is buffered.
  // On failure throws and keeps the buffer.
  std::optional<SegmentInfo> finish();

  // Completes the open segment with what is buffered and returns it: frames and STREAMINFO
  // written, made durable, the ".part" file renamed and the folder synced. On failure throws
  // zc_core::Error (the ".part" file may remain; after a failed folder sync, "cannot sync folder
  // {dir}: ...", the renamed file) and keeps the buffer: the next attempt writes it all again.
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
  // fdatasync calls so far: one per flush and one per completed segment (its folder's sync aside).
  std::uint64_t syncs() const { return syncs_; }

  struct Open;

 private:
  Open& open();
  void append(std::span<const float> samples);
  void store(Open& open);
  std::filesystem::path part_path() const;

  std::filesystem::path dir_;
  std::vector<float> buffer_;  // the open segment's samples
  zc_core::RecordingFormat format_;
  std::int64_t next_index_;
  std::uint64_t segment_start_;
  std::uint64_t syncs_ = 0;
  std::unique_ptr<Open> open_;
};

}  // namespace zc_recorder
