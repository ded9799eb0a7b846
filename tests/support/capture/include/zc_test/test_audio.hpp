#pragma once
// Test audio from real tools: speech from espeak-ng, tones and noise from sox, WAV files read at
// their own rate, and the external checks a test runs on an archive (flac -t). Blocking free
// functions; each runs its command as a child process with an argument list (no shell).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zc_test {

// Runs a program (found on PATH) with its arguments and returns its exit status; -1 when it
// cannot be started. Its standard output goes to `out` when given (created or truncated), else
// nowhere; its errors go nowhere.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& out = {});

// Mono float samples of a WAV file (any format libsndfile reads), mixed down, at its own rate.
std::vector<float> read_wav(const std::filesystem::path& path, std::uint32_t* rate = nullptr);

// `text` spoken by espeak-ng (in `voice`, e.g. "en+f4"; empty: its default), converted by sox to
// mono at `rate`. Throws std::runtime_error when a tool fails.
std::vector<float> speech(const std::string& text, std::uint32_t rate,
                          const std::string& voice = {});

// Audio made by sox's synth: `seconds` long at `rate`, e.g. synth_args {"sine", "440"} or
// {"pinknoise"}; `gain_db` is applied after (0 leaves it).
std::vector<float> synth(double seconds, const std::vector<std::string>& synth_args,
                         std::uint32_t rate, double gain_db = 0);

}  // namespace zc_test
