/*
 * Feeds a recording's archived segments, then an optional tail, through one chunker and hands the
 * resulting speech chunks to ChunkJobs. The index reads segments and transcript separately, so an
 * error in one leaves the other usable. Order matters: finish comes last, as it may yield one more
 * chunk.
 */
#include "archive_pass.hpp"

#include <algorithm>

#include "../archive_segments.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

constexpr std::uint64_t kSamplesPerMs = 16;
// Chunk jobs of the recording in flight before the pass reads on.
constexpr std::uint64_t kInFlight = 8;

}  // namespace

ArchiveIndex read_archive_index(Engine& engine, const std::string& id) {
  ArchiveIndex index;
  try {
    index.segments = segment_infos(engine.store()->segments(id));
  } catch (const std::exception&) {
  }
  try {
    index.has_transcript = !engine.store()->transcript(id).empty();
  } catch (const std::exception&) {
  }
  return index;
}

boost::asio::awaitable<void> run_archive_pass(std::shared_ptr<ChunkJobs> jobs, ArchivePass pass,
                                              zc_core::config::VadConfig vad) {
  PlacedChunker chunker(vad);
  auto submit = [&](const zc_vad::SpeechChunk& chunk) {
    // Judged by the chunk's end: with until_ms 10000, a chunk from 9000 to 10500 is dropped whole,
    // while one ending at exactly 10000 goes through.
    if (pass.until_ms && chunk.end_ms > *pass.until_ms) return;
    jobs->submit(chunk, pass.pass, pass.supersede);
  };
  for (const auto& segment : pass.segments) {
    if (jobs->closed()) co_return;
    // Resumes at 8 or fewer pending jobs; one segment's chunks are then submitted without waiting,
    // so the count can pass 8.
    co_await jobs->wait_below(kInFlight);
    auto read = [segment] {
      return zc_recorder::read_range(std::span(&segment, 1), segment.start_ms, segment.end_ms);
    };
    // A negative start becomes 0 before the unsigned cast, which would wrap it to a huge position;
    // 2500 ms gives sample 40000.
    AudioPiece piece{static_cast<std::uint64_t>(std::max<std::int64_t>(segment.start_ms, 0)) *
                         kSamplesPerMs,
                     {}};
    try {
      piece.samples = co_await zc_runtime::blocking(std::move(read));
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->warn("archive segment unreadable session={} segment={} error={}", jobs->id(),
                 segment.index, e.what());
      continue;
    }
    for (const auto& chunk : chunker.push(piece)) submit(chunk);
  }
  if (pass.tail) {
    for (const auto& chunk : chunker.push(*pass.tail)) submit(chunk);
  }
  if (auto last = chunker.finish()) submit(*last);
}

}  // namespace zc_engine::session
