// An enrolment file's first 20 s as 16 kHz mono speech.
#include <cmath>
#include <new>

#include "unicode.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/speakers/audio_file.hpp"

namespace zc_engine::speakers::enrollment {
namespace {

// decode_voice_file opens the file through the given decoder, checks its format, averages the
// channels to mono block by block and resamples the result. Reading stops at a fixed duration, so
// the buffers' size depends on rate and channel count, not on the file's length.
constexpr std::size_t kBlockFrames = 4096;
constexpr int kMaxChannels = 32;
constexpr double kMinRate = 8000;
constexpr double kMaxRate = 384000;

}  // namespace

std::vector<float> decode_voice_file(std::string_view path, const AudioFileDecoder& decoder) {
  if (!valid_utf8(path)) throw zc_core::Error("Invalid audio file path");
  std::unique_ptr<AudioFile> file = decoder.open(std::filesystem::path(std::string(path)));
  if (!file) throw zc_core::Error("Could not open audio file");

  const double rounded = std::round(file->sample_rate());
  const int channels = file->channels();
  // The rate test is a negated range check so that NaN, which fails both comparisons, is refused
  // too. It has to come before the cast to an integer below.
  if (channels < 1 || channels > kMaxChannels || !(rounded >= kMinRate && rounded <= kMaxRate))
    throw zc_core::Error("Unsupported audio format");
  const auto rate = static_cast<std::uint32_t>(rounded);
  const auto c = static_cast<std::size_t>(channels);

  std::vector<float> block;
  std::vector<float> mono;
  // Counted in frames at the file's own rate: 20 s at 48000 Hz are 960000.
  const std::size_t limit = std::size_t{kVoiceFileSeconds} * rate;
  try {
    block.resize(kBlockFrames * c);
    mono.reserve(limit);
  } catch (const std::bad_alloc&) {
    throw zc_core::Error("Could not allocate audio buffer");
  }
  const float scale = 1.0f / static_cast<float>(c);
  while (mono.size() < limit) {
    std::size_t got = 0;
    try {
      // The request shrinks to what is still missing, so `mono` stays within its reserve: of
      // 960000 frames, 234 full blocks leave 1536 for the last.
      got = file->read(block, std::min(kBlockFrames, limit - mono.size()));
    } catch (const std::exception&) {
      throw zc_core::Error("Could not decode audio file");
    }
    if (got == 0) break;
    for (std::size_t f = 0; f < got; ++f) {
      float sum = 0;
      for (std::size_t ch = 0; ch < c; ++ch) sum += block[f * c + ch] * scale;
      mono.push_back(sum);
    }
  }
  return zc_audio::resample_to_16k(mono, rate);
}

}  // namespace zc_engine::speakers::enrollment
