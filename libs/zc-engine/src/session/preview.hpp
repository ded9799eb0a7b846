#pragma once
// The preview task of one speech chunk: transcribes it with the preview adapter, frees the
// recording's preview slot and shows the segments the live transcript has not settled yet.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "chunk_jobs.hpp"
#include "zc_asr/adapter.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine::session {

boost::asio::awaitable<void> run_preview(std::shared_ptr<ChunkJobs> jobs,
                                         zc_asr::AsrAdapterPtr adapter, zc_vad::SpeechChunk chunk);

}  // namespace zc_engine::session
