#pragma once
// Transcription of recorded audio after the fact: the whole archive at the end of an after-mode
// recording, and everything recorded before a switch into live mode (backfill). The audio is
// read one archive segment at a time on the blocking pool, each piece placed at its true time in
// one chunker, and chunks are submitted as the recording's earlier ones drain, so memory stays
// bounded however long the recording is.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chunk_jobs.hpp"
#include "placed_chunker.hpp"
#include "zc_core/config/vad.hpp"
#include "zc_recorder/segment.hpp"

namespace zc_engine::session {

struct ArchivePass {
  std::vector<zc_recorder::SegmentInfo> segments;  // in index order
  std::optional<AudioPiece> tail;                  // audio after the last segment
  zc_asr::Pass pass = zc_asr::Pass::after;
  bool supersede = false;
  // Chunks ending after this position (ms) are not submitted.
  std::optional<std::uint64_t> until_ms;
};

// Chunks and submits the pass. Segments that cannot be read are passed over (logged); the rest
// is still transcribed. Returns once every chunk is submitted (not transcribed).
boost::asio::awaitable<void> run_archive_pass(std::shared_ptr<ChunkJobs> jobs, ArchivePass pass,
                                              zc_core::config::VadConfig vad);

// What a pass over the recording's archive starts from: its indexed segments (none on a read
// error) and whether it has current transcript to replace (a read error counts as none).
// Blocking.
struct ArchiveIndex {
  std::vector<zc_recorder::SegmentInfo> segments;
  bool has_transcript = false;
};
ArchiveIndex read_archive_index(Engine& engine, const std::string& id);

}  // namespace zc_engine::session
