#pragma once
// The relay's audio step: 16 kHz float blocks in, "input_audio_buffer.append" frames of 24 kHz
// 16-bit little-endian PCM in base64 out, each carrying at least 100 ms (4800 bytes). Owned by
// the relay's task; not safe to share between threads.
#include <optional>
#include <span>
#include <string>

#include "zc_audio/resampler.hpp"

namespace zc_engine::realtime {

inline constexpr std::size_t kMinAudioBytes = 4800;

class AudioEncoder {
 public:
  // Throws the resampler's error.
  AudioEncoder();
  // The frame text once the buffer holds 100 ms or more (the buffer is then emptied), else none.
  std::optional<std::string> push(std::span<const float> block);

 private:
  zc_audio::StreamResampler resampler_;
  std::string pcm_;
};

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace zc_engine::realtime
