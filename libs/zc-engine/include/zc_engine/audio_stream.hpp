#pragma once
// A recording's audio for playback as a WAV image that is made while it is sent
// (zc_recorder::ArchiveWav), never held whole: the archive of a recording, or what a paused
// running recording holds so far. The images are byte for byte those of Engine::audio_wav_range
// and Engine::paused_audio_wav.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_recorder/archive_wav.hpp"

namespace zc_engine {

class Engine;

// The image of [start_ms, end_ms) of the recording's archive. Throws Engine::audio_wav_range's
// errors in its order before a byte is read, but for a segment that cannot be decoded or that
// changes while it is read: that one ends a read of the image (ArchiveWav::read). Blocking: reads
// the header of every segment in the range. The image holds no reference to the engine.
zc_recorder::ArchiveWav open_audio_wav(const Engine& engine, const std::string& id,
                                       std::int64_t start_ms = 0,
                                       std::optional<std::int64_t> end_ms = std::nullopt);

// What a paused running recording has recorded so far: its closed segments, then the samples
// its archive writer still buffers. Throws Engine::paused_audio_wav's errors; the segments'
// headers are read on the blocking pool. `engine` must outlive the task.
boost::asio::awaitable<zc_recorder::ArchiveWav> open_paused_audio_wav(const Engine& engine,
                                                                      std::string id);

}  // namespace zc_engine
