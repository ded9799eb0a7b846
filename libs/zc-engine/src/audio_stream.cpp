// A recording's audio as WAV images read while they are sent. The checks and their messages are
// Engine::audio_wav_range's and Engine::paused_audio_wav's, so that a page sees the same
// refusals whichever way it asks.
#include "zc_engine/audio_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "archive_segments.hpp"
#include "paused_audio_request.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/oneshot.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

zc_recorder::ArchiveWav open_audio_wav(const Engine& engine, const std::string& id,
                                       std::int64_t start_ms, std::optional<std::int64_t> end_ms) {
  if (start_ms < 0 || (end_ms && *end_ms <= start_ms))
    throw zc_core::Error("Invalid audio selection");
  const auto& store = engine.store();
  const std::optional<zc_store::SessionRow> row = store->session(id);
  if (!row) throw zc_core::Error(fmt::format("no session {}", id));
  if (row->status == "waiting" || row->failure == "no_audio")
    throw zc_core::Error("no audio detected");

  std::vector<zc_recorder::SegmentInfo> segments;
  try {
    segments = segment_infos(store->segments(id));
  } catch (const std::exception&) {
  }
  const std::int64_t total_ms = covered_ms(segments, start_ms, end_ms);
  const std::uint64_t estimate =
      static_cast<std::uint64_t>(std::max<std::int64_t>(total_ms, 0)) * row->sample_rate / 1000;
  try {
    zc_audio::wav_header(zc_core::RecordingFormat{row->sample_rate, row->bits_per_sample},
                         estimate);
  } catch (const zc_core::Error&) {
    throw zc_core::Error("This selection is too long for a WAV file (over 4 GiB)");
  }
  auto wav = zc_recorder::ArchiveWav::open(std::move(segments), start_ms, end_ms);
  if (wav.samples() == 0) throw zc_core::Error("No archived audio in this selection");
  return wav;
}

boost::asio::awaitable<zc_recorder::ArchiveWav> open_paused_audio_wav(const Engine& engine,
                                                                      std::string id) {
  session::PausedAudio audio = co_await request_paused_audio(engine, id);
  auto open = [audio = std::move(audio)]() mutable {
    auto wav = zc_recorder::ArchiveWav::open(std::move(audio.segments), 0, std::nullopt,
                                             zc_core::RecordingFormat{audio.rate, audio.bits},
                                             std::move(audio.pending));
    if (wav.samples() == 0) throw zc_core::Error("No audio recorded yet");
    return wav;
  };
  co_return co_await zc_runtime::blocking(std::move(open));
}

}  // namespace zc_engine
