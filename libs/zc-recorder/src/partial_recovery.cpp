#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "posix_file.hpp"
#include "segment_names.hpp"
#include "sha256.hpp"
#include "zc_core/error.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_recorder/recovery.hpp"

namespace zc_recorder {
namespace {

std::int64_t index_of(const std::filesystem::path& path, std::string_view suffix) {
  const auto index = segment_index(path.filename().native(), suffix);
  if (!index) throw zc_core::Error("Not an archive segment: " + path.string());
  return *index;
}

// Segment `index` starts after `index` full segments, as the writer numbers them.
SegmentInfo info_for(const std::filesystem::path& path, std::int64_t index, std::uint32_t rate,
                     std::size_t samples, std::span<const std::uint8_t> bytes) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * rate * kSegmentSeconds;
  return SegmentInfo{path.string(),
                     sha256_hex(bytes),
                     index,
                     static_cast<std::int64_t>(start * 1000 / rate),
                     static_cast<std::int64_t>((start + samples) * 1000 / rate),
                     bytes.size()};
}

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<SegmentInfo> recover_segment(const std::filesystem::path& part) {
  const std::int64_t index = index_of(part, ".flac.part");
  std::filesystem::path path = part;
  path.replace_extension();  // "<index>.flac"
  // A rename that happened leaves no ".part"; one found beside its segment is stale.
  const bool complete = is_plain_file(path);
  const DecodedAudio audio = complete ? DecodedAudio{} : decode_flac_prefix(part);
  if (audio.samples.empty()) {
    ::unlink(part.c_str());
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes = encode_flac(audio.samples, audio.sample_rate, audio.bits);
  // The segment is written beside the ".part" file, which stays whole until the segment is in
  // place: a rebuild that fails or is killed midway is done again from it by the next attempt. A
  // file of that name left by such an attempt is a stray ".part" file that recover_partial
  // deletes.
  std::filesystem::path rebuilt = part;
  rebuilt.replace_extension(".rebuilt.part");  // "<index>.flac.rebuilt.part"
  try {
    write_file(rebuilt, bytes, true);
    rename_durably(rebuilt, path, part);
  } catch (...) {
    ::unlink(rebuilt.c_str());
    throw;
  }
  ::unlink(part.c_str());
  return info_for(path, index, audio.sample_rate, audio.samples.size(), bytes);
}

RecoveredArchive recover_partial(const std::filesystem::path& dir) {
  RecoveredArchive out;
  std::vector<std::filesystem::path> parts;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() != kPartSuffix) continue;
    if (segment_index(p.filename().native(), ".flac.part") && is_plain_file(p)) {
      parts.push_back(p);
    } else {
      ::unlink(p.c_str());  // not a folder: unlink refuses those
    }
  }
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) {
    try {
      if (auto segment = recover_segment(p)) out.segments.push_back(std::move(*segment));
    } catch (const std::exception& e) {
      out.failures.push_back(p.string() + ": " + e.what());
    }
  }
  std::sort(out.segments.begin(), out.segments.end(),
            [](const SegmentInfo& a, const SegmentInfo& b) { return a.index < b.index; });
  return out;
}

std::optional<std::int64_t> segment_file_index(const std::filesystem::path& path) {
  return segment_index(path.filename().native(), ".flac");
}

SegmentInfo describe_segment(const std::filesystem::path& path) {
  const std::int64_t index = index_of(path, ".flac");
  const DecodedAudio audio = decode_flac(path);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw zc_core::Error("cannot read " + path.string());
  return info_for(path, index, audio.sample_rate, audio.samples.size(), bytes);
}

}  // namespace zc_recorder
