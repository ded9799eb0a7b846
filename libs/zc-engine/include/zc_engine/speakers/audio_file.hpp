#pragma once
// Reading an audio file that a user picked for voice enrolment: an AudioFileDecoder opens a file
// and hands out its frames as 32-bit floats, whatever the file stores; decode_voice_file turns
// the first 20 s into 16 kHz mono speech. The decoders are stateless and shared; an AudioFile
// belongs to one caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zc_engine::speakers::enrollment {

// One open file. Frames are interleaved, channels() floats each.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  virtual double sample_rate() const = 0;
  virtual int channels() const = 0;
  // Reads up to `frames` frames into `out` (room for frames × channels()); 0 at the end of the
  // file. Throws zc_core::Error when the data cannot be decoded.
  virtual std::size_t read(std::span<float> out, std::size_t frames) = 0;
};

class AudioFileDecoder {
 public:
  virtual ~AudioFileDecoder() = default;
  // The open file, or null when it cannot be opened as audio (missing, a folder, not a format
  // the decoder knows).
  virtual std::unique_ptr<AudioFile> open(const std::filesystem::path& path) const = 0;
};

// WAV, FLAC, Ogg/Vorbis, AIFF, MP3 and the other formats libsndfile reads.
const AudioFileDecoder& sndfile_decoder();

// The audio stream of an MP4/M4A, AAC (ADTS), MP3, WAV, FLAC, Ogg or Matroska file, through
// FFmpeg's libraries. Reads local files only, and no container that names other files.
const AudioFileDecoder& ffmpeg_decoder();

// libsndfile for what it reads, else FFmpeg: every format the enrolment dialog offers.
const AudioFileDecoder& voice_file_decoder();

// Longest stretch read from a file, in seconds.
inline constexpr std::uint32_t kVoiceFileSeconds = 20;

// The file's first 20 s mixed to mono (channel average) and resampled to 16 kHz. `path` is the
// path's bytes as the caller got them. Errors (zc_core::Error): "Invalid audio file path" (not
// UTF-8), "Could not open audio file", "Unsupported audio format" (unless 1..32 channels and a
// rounded rate of 8000..384000 Hz), "Could not allocate audio buffer", "Could not decode audio
// file", or the resampler's. Blocking.
std::vector<float> decode_voice_file(std::string_view path,
                                     const AudioFileDecoder& decoder = voice_file_decoder());

}  // namespace zc_engine::speakers::enrollment
