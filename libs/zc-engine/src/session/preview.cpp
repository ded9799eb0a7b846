// The live preview: a quick, unstored transcription of the newest speech, shown until the chunk
// jobs have settled that stretch. At most one runs per recording; chunks closing meanwhile are
// skipped, not queued.
#include "preview.hpp"

#include "task.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/task.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

boost::asio::awaitable<void> run_preview(std::shared_ptr<ChunkJobs> jobs,
                                         zc_asr::AsrAdapterPtr adapter, zc_vad::SpeechChunk chunk) {
  std::vector<zc_asr::AsrSegment> segments;
  std::exception_ptr failure;
  try {
    segments = co_await adapter->transcribe(chunk.samples, std::nullopt);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  jobs->end_preview();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->debug("preview transcription failed session={} error={}", jobs->id(), e.what());
    }
    co_return;
  }
  const auto chunk_start = static_cast<std::int64_t>(chunk.start_ms);
  for (const auto& s : segments) {
    const std::int64_t start = chunk_start + s.start_ms;
    if (start < jobs->settled_until_ms()) continue;  // its final text is stored already
    jobs->engine()->emit(zc_core::events::TranscriptPreview{
        jobs->id(), start, std::max(start + 1, chunk_start + s.end_ms), s.text});
  }
}

void SessionTask::push_preview(const std::vector<float>& out) {
  zc_asr::AsrAdapterPtr adapter;
  if (chunker && !paused) adapter = engine->router()->preview_adapter();
  if (!adapter) {
    preview_chunker.reset();  // a later preview starts afresh where the recording then stands
    return;
  }
  if (!preview_chunker) {
    preview_chunker.emplace(engine->vad_config(), samples_16k - out.size());
    preview_chunker->live = true;
  }
  for (auto& chunk : preview_chunker->push(out)) {
    if (page_transcribes(chunk)) continue;
    if (static_cast<std::int64_t>(chunk.end_ms) <= jobs->settled_until_ms()) continue;
    if (!jobs->try_begin_preview()) continue;
    zc_runtime::spawn(engine->executor(), run_preview(jobs, adapter, std::move(chunk)));
  }
}

}  // namespace zc_engine::session
