#pragma once
// One archived FLAC segment of a recording, as the writer reports it and the store indexes it.
// A plain value; copy and share freely.
#include <cstdint>
#include <string>

namespace zc_recorder {

// Seconds of audio in every segment but a recording's last, which holds the rest: no segment holds
// more.
inline constexpr std::uint32_t kSegmentSeconds = 60;

struct SegmentInfo {
  std::string path;           // full path of the final ".flac" file
  std::string sha256;         // of the whole file, 64 lower-case hex digits
  std::int64_t index = 0;     // 0, 1, 2, ... within the recording
  std::int64_t start_ms = 0;  // segment start sample x 1000 / rate
  std::int64_t end_ms = 0;    // (start sample + samples) x 1000 / rate
  std::uint64_t bytes = 0;    // file size

  bool operator==(const SegmentInfo&) const = default;
};

}  // namespace zc_recorder
