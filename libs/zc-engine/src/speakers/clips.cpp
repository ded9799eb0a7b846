// Voice clips: the audio each voice sample was computed from, as a FLAC file of its own in the
// data folder or as a range of a recording's archive; playback of a clip as WAV.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "../archive_segments.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/paused_audio.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {
namespace {

namespace fs = std::filesystem;

// Stores and fetches the audio behind a voice sample. A clip flagged local_file has a FLAC file
// named by its id, written by save_voice_clip and deleted by clean_local_clips. Other clips are
// only a time range of a session's archive, which read_voice_clip cuts out on demand.
// voice_sample_audio turns either kind into WAV bytes, or takes the range from a paused-audio
// snapshot when the caller passes one.
constexpr std::uint32_t kClipRate = 16000;
constexpr std::uint16_t kClipBits = 16;

[[noreturn]] void throw_errno(const std::string& what, int err) {
  throw zc_core::Error(what + ": " + std::strerror(err));
}

// Writes the bytes to a new file and flushes them to disk; the file is removed on failure.
void write_flushed(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes the open fail if the name is taken, so the removal on failure below can only hit
  // a file created here. Mode 0600 limits access to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("Could not write voice sample file", errno);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the next one resumes at `done`; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closing happens on failure too, so the descriptor does not leak. Its own error counts only if
  // nothing failed before it: the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw_errno("Could not write voice sample file", err);
  }
}

}  // namespace

fs::path Engine::clip_path(const std::string& clip_id) const {
  if (!zc_core::is_valid_id(clip_id)) throw zc_core::Error("Invalid voice sample ID");
  return data_dir_ / "voices" / "clips" / (clip_id + ".flac");
}

void Engine::save_voice_clip(const std::string& clip_id, std::span<const float> samples) const {
  const fs::path path = clip_path(clip_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw zc_core::Error("Could not create the voice sample folder: " + ec.message());
  const std::vector<std::uint8_t> flac = zc_recorder::encode_flac(samples, kClipRate, kClipBits);
  // The bytes go to a uniquely named file in the same folder, which takes the final name only once
  // flushed. A reader of the final name never meets a half-written clip, and a failed write leaves
  // an earlier one as it was.
  const fs::path part = path.parent_path() / (clip_id + "." + zc_core::new_id() + ".part");
  write_flushed(part, flac);
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw zc_core::Error("Could not write voice sample file: " + ec.message());
  }
}

std::vector<float> Engine::read_voice_clip(const zc_store::voices::VoiceClip& clip) const {
  if (clip.local_file) return zc_recorder::decode_flac(clip_path(clip.id)).samples;
  if (!clip.session_id) throw zc_core::Error("Missing source recording");
  std::vector<zc_recorder::SegmentInfo> segments;
  try {
    // A failed lookup leaves the list empty, and the outcome is then up to read_range.
    segments = segment_infos(store_->segments(*clip.session_id));
  } catch (const std::exception&) {
  }
  return zc_recorder::read_range(segments, clip.start_ms, clip.end_ms);
}

void Engine::clean_local_clips(const std::vector<zc_store::voices::VoiceClip>& clips) const {
  for (const auto& clip : clips) {
    // The id is tested here because clip_path throws on an invalid one, which would end the loop
    // before the remaining clips are handled.
    if (!clip.local_file || !zc_core::is_valid_id(clip.id)) continue;
    std::error_code ec;
    fs::remove(clip_path(clip.id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      zc_runtime::logger("zc_engine")->warn("Could not remove voice sample file: {}", ec.message());
  }
}

std::vector<zc_store::voices::VoiceClip> Engine::voice_samples(const std::string& profile_id) {
  // The clip list is read only after the recovery step has run for each session with this voice,
  // so it reflects what that step stored.
  for (const auto& session : store_->sessions_with_voice(profile_id))
    store_->recover_voice_clips(session);
  return store_->voice_clips(profile_id);
}

std::vector<std::uint8_t> Engine::voice_sample_audio(
    const zc_store::voices::VoiceClip& clip,
    const std::optional<session::PausedAudio>& snapshot) const {
  if (snapshot) return snapshot->range_wav(clip.start_ms, clip.end_ms);
  const std::vector<float> samples = read_voice_clip(clip);
  if (samples.empty()) throw zc_core::Error("No audio recorded yet");
  return zc_audio::encode_wav(samples);
}

}  // namespace zc_engine
