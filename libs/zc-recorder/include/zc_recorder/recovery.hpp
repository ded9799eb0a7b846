#pragma once
// Recovery of what an interrupted recording left in its archive folder: the open segment's ".part"
// file becomes a complete segment holding the frames that reached the disk, and complete segments
// can be described for an index that missed them. Stateless functions; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zc_recorder/segment.hpp"

namespace zc_recorder {

// Rebuilds the segment that `part` ("<index>.flac.part", six or more digits) was becoming: the
// samples of its frames up to the first damaged or missing one are written as a complete segment
// under the final name (written beside the ".part" file, made durable, renamed, the folder synced;
// then the ".part" file is deleted). Its times follow from its index, every earlier segment
// holding kSegmentSeconds. Returns none, deleting the file, when no frame is readable or the
// complete segment already exists. Throws zc_core::Error for another name or when the segment
// cannot be written; the ".part" file then stays as it was.
std::optional<SegmentInfo> recover_segment(const std::filesystem::path& part);

struct RecoveredArchive {
  std::vector<SegmentInfo> segments;  // in index order
  std::vector<std::string> failures;  // "<path>: <message>" of each file that stayed
};

// recover_segment() for every segment ".part" file in `dir`; other ".part" files are deleted as
// clean_partial() does. Never throws: a missing folder recovers nothing.
RecoveredArchive recover_partial(const std::filesystem::path& dir);

// The index of a complete segment file's name ("000012.flac" gives 12); none for other names.
std::optional<std::int64_t> segment_file_index(const std::filesystem::path& path);

// The index entry of a complete segment file ("<index>.flac"), with its times from its index as
// in recover_segment(). Throws zc_core::Error for another name or a file that does not decode as
// a segment (decode_flac()'s errors).
SegmentInfo describe_segment(const std::filesystem::path& path);

}  // namespace zc_recorder
