/*
 * Makes test audio by running command-line tools and reading back the WAV files they write. speech
 * and synth each build argument lists for files in a temporary folder, run them through must,
 * which turns a failed command into an exception, and load the result with read_wav. run_program
 * does the spawning and waits for the child, so these calls block until the tool exits.
 */
#include "zc_test/test_audio.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <sndfile.h>

#include "zc_test/temp_dir.hpp"

extern char** environ;

namespace zc_test {

// argv must hold at least the program name. The pointers passed on refer to argv's own strings,
// which outlive the spawn.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tools' chatter stays out of the test output.
  if (out.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Returns an error number directly instead of setting errno, so any nonzero value means there is
  // no child to wait for.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, like one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> read_wav(const std::filesystem::path& path, std::uint32_t* rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot read " + path.string());
  std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                            static_cast<std::size_t>(info.channels));
  // May return fewer frames than the header announced, so the mono result is sized from this
  // count.
  const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> mono(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    // Samples are interleaved by frame: stereo 0.5 and -0.1 average to 0.2.
    for (std::size_t c = 0; c < channels; ++c) sum += frames[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  if (rate != nullptr) *rate = static_cast<std::uint32_t>(info.samplerate);
  return mono;
}

namespace {

void must(const std::vector<std::string>& argv) {
  if (run_program(argv) != 0) throw std::runtime_error("test audio: " + argv[0] + " failed");
}

}  // namespace

std::vector<float> speech(const std::string& text, std::uint32_t rate, const std::string& voice) {
  TempDir dir("zc-speech");
  const auto spoken = (dir / "voice.wav").string();
  const auto out = (dir / "out.wav").string();
  std::vector<std::string> espeak{"espeak-ng", "-w", spoken};
  if (!voice.empty()) espeak.insert(espeak.end(), {"-v", voice});
  // The "--" ends the options, so text that begins with a dash is spoken and not parsed.
  espeak.insert(espeak.end(), {"--", text});
  must(espeak);
  must({"sox", spoken, "-r", std::to_string(rate), "-c", "1", "-b", "32", "-e", "floating-point",
        out});
  // The rate need not be read back, since sox has just written the file at `rate`.
  return read_wav(out);
}

std::vector<float> synth(double seconds, const std::vector<std::string>& synth_args,
                         std::uint32_t rate, double gain_db) {
  TempDir dir("zc-synth");
  const auto out = (dir / "out.wav").string();
  // Order matters to sox: the format options before the file name describe the output, and the
  // effects follow it, with gain after synth so that it acts on the generated sound.
  std::vector<std::string> argv{"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "32",
                                "-e", "floating-point", out, "synth", std::to_string(seconds)};
  argv.insert(argv.end(), synth_args.begin(), synth_args.end());
  if (gain_db != 0) {
    argv.push_back("gain");
    argv.push_back(std::to_string(gain_db));
  }
  must(argv);
  return read_wav(out);
}

}  // namespace zc_test
