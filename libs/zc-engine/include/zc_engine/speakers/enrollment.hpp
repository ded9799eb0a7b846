#pragma once
// Voice enrolment: the limits an enrolment keeps to and where its audio came from. The
// operations are zc_engine::Engine's (enroll and its entry points). Plain values.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zc_engine::speakers::enrollment {

// Samples of one enrolment used at most (20 s at 16 kHz).
inline constexpr std::size_t kEnrollMaxSamples = 320000;
// Speech chunks shorter than this do not count.
inline constexpr std::int64_t kEnrollMinChunkMs = 1000;
// Speech the counted chunks must hold together.
inline constexpr std::int64_t kEnrollMinSpeechMs = 2000;
// Largest WAV image enroll_voice_wav takes.
inline constexpr std::size_t kEnrollMaxWavBytes = 2097152;
// Longest utterance read from a recording for enroll_voice_speaker.
inline constexpr std::int64_t kEnrollMaxUtteranceMs = 20000;

// The audio of an enrolment came from this range of a recording (its clip points there rather
// than to a file of its own).
struct EnrollSource {
  std::string session_id;
  std::int64_t start_ms = 0;
};

}  // namespace zc_engine::speakers::enrollment
