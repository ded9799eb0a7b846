// Resampling, PCM packing and base64 framing of the relay's audio.
#include "zc_engine/realtime/audio_encoder.hpp"

#include <openssl/evp.h>

#include "zc_audio/samples.hpp"
#include "zc_engine/realtime/messages.hpp"

namespace zc_engine::realtime {

// Turns blocks of 16 kHz float samples into base64 audio messages at 24 kHz. AudioEncoder
// resamples each block, collects the result as 16-bit PCM in pcm_, and returns a message once at
// least kMinAudioBytes have gathered.
std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

AudioEncoder::AudioEncoder() : resampler_(zc_audio::StreamResampler::between(16000, 24000)) {
  pcm_.reserve(kMinAudioBytes);
}

std::optional<std::string> AudioEncoder::push(std::span<const float> block) {
  const auto out = resampler_.push(block);
  for (const float x : out) {
    // Unsigned, so that the shift yields the plain high byte; the low byte goes first, making the
    // PCM little-endian.
    const auto v = static_cast<std::uint16_t>(zc_audio::f32_to_i16(x));
    pcm_ += static_cast<char>(v & 0xff);
    pcm_ += static_cast<char>(v >> 8);
  }
  if (pcm_.size() < kMinAudioBytes) return std::nullopt;
  auto frame = message(audio_append(base64(pcm_)));
  pcm_.clear();
  return frame;
}

}  // namespace zc_engine::realtime
