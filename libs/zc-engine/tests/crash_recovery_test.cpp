// A run killed while recording: the next start turns the open segment's ".part" file into an
// indexed segment, so the recording keeps its audio up to the writer's last flush, beside the
// transcript that was already stored; a start killed while it does so leaves it to the next one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/config/config.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/process.hpp"
#include "zc_test/test_audio.hpp"

extern char** environ;

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// A child process whose standard output the test reads line by line and whose standard error
// goes to `log`. Killed, if still running, when the object goes, and with the test program should
// that end first: the recorder waits to be killed.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    try {
      pid_ = zc_test::process::spawn(args, environ, fds[1], err);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      if (err >= 0) ::close(err);
      throw;
    }
    ::close(fds[1]);
    if (err >= 0) ::close(err);
    fd_ = fds[0];
  }
  ~Child() {
    kill();
    ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line; none once the child closed its output or `timeout` passed without one.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL, then reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

std::string crash_recorder_log(const fs::path& log) {
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Speech with pauses between the sentences, `seconds` long at 48 kHz.
std::vector<float> speech_with_pauses(double seconds) {
  const std::vector<std::string> sentences = {
      "Let us go through the numbers for the third quarter.",
      "The new office opens in March, a little later than planned.",
      "Please send me the notes after the call.",
  };
  std::vector<float> out;
  const auto total = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t i = 0; out.size() < total; ++i) {
    const auto spoken = zc_test::speech(sentences[i % sentences.size()], 48000);
    out.insert(out.end(), spoken.begin(), spoken.end());
    out.insert(out.end(), 48000, 0.0f);
  }
  out.resize(total);
  return out;
}

std::vector<float> wav_samples(const std::vector<std::uint8_t>& wav, const fs::path& scratch,
                               std::uint32_t* rate) {
  std::ofstream(scratch, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return zc_test::read_wav(scratch, rate);
}

struct StoredRow {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

TEST_F(EngineTest, ARecordingKilledMidSegmentKeepsItsAudioUpToTheLastFlush) {
  // What the application plays, as the capture reads it back from its file.
  const fs::path played_wav = dir_ / "played.wav";
  {
    const auto wav = zc_audio::encode_wav_with_format(speech_with_pauses(101.0), {48000, 24});
    std::ofstream(played_wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  const std::vector<float> played = zc_test::read_wav(played_wav);

  std::string id;
  std::int64_t audio_ms = 0;
  std::vector<StoredRow> rows;
  {
    const fs::path log = dir_ / "recorder.log";
    Child child({ZC_CRASH_RECORDER, data_dir().string(), played_wav.string()}, log);
    for (;;) {
      const auto line = child.line(300s);
      ASSERT_TRUE(line) << "the recording process ended or hung; its log:\n"
                        << crash_recorder_log(log);
      std::istringstream in(*line);
      std::string word;
      in >> word;
      if (word == "ready") break;
      if (word == "recording") in >> id;
      if (word == "audio_ms") in >> audio_ms;
      if (word == "row") {
        StoredRow r;
        in >> r.id >> r.start_ms >> r.end_ms;
        rows.push_back(r);
      }
    }
    child.kill();
  }
  ASSERT_GE(audio_ms, 101000);
  ASSERT_FALSE(rows.empty());
  // The kill left the first segment indexed and the second one only in its ".part" file.
  const fs::path folder = zc_core::config::StorageConfig::default_recordings_dir(data_dir()) / id;
  EXPECT_TRUE(fs::exists(folder / "000001.flac.part"));

  zc_test::LogCapture log;
  EngineOptions options;
  options.resume_on_start = false;  // the rest of its processing is taken up below
  start(offline_config(), options);
  const auto row = engine_->store()->session(id);
  ASSERT_TRUE(row);
  // A live recording with audio: what its stop would have done is still to come.
  EXPECT_EQ(row->status, "processing");
  EXPECT_EQ(row->failure, "app_restart");

  const auto segments = engine_->store()->segments(id);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start_ms, 0);
  EXPECT_EQ(segments[0].end_ms, 60000);
  EXPECT_EQ(segments[1].start_ms, 60000);
  EXPECT_GE(segments[1].end_ms, audio_ms - 5000);
  EXPECT_LE(segments[1].end_ms, audio_ms);
  for (const auto& s : segments) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", s.path}), 0);
    EXPECT_EQ(static_cast<std::uintmax_t>(s.bytes), fs::file_size(s.path));
  }
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  EXPECT_EQ(log.count("interrupted audio recovered session=" + id + " segment=1"), 1u);

  // The recording's audio reads back whole: what was played, up to the recovered end.
  std::uint32_t rate = 0;
  const auto audio = wav_samples(engine_->audio_wav(id), dir_ / "recovered.wav", &rate);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(static_cast<std::int64_t>(audio.size()), segments[1].end_ms * 48);
  ASSERT_GE(audio.size(), 96u * 48000);
  ASSERT_LE(audio.size(), played.size());
  EXPECT_TRUE(audio == std::vector<float>(played.begin(),
                                          played.begin() + static_cast<std::ptrdiff_t>(audio.size())));

  // The transcript stored before the kill is all still there.
  const auto transcript = engine_->transcript(id);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const auto it = std::find_if(transcript.begin(), transcript.end(),
                                 [&](const auto& t) { return t.id == r.id; });
    ASSERT_NE(it, transcript.end());
    EXPECT_EQ(it->start_ms, r.start_ms);
    EXPECT_EQ(it->end_ms, r.end_ms);
  }

  // Taken up, it ends as a stop would, whatever its transcription comes to without a service.
  EventLog events(rt_, *engine_);
  engine_->resume_interrupted();
  ASSERT_TRUE(events.wait_status(id, "stopped", 120s));
  EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
  EXPECT_EQ(engine_->store()->session(id)->failure, "app_restart");
}

// The fast path of the same recovery, with what a killed writer leaves made in place: a segment
// renamed but never indexed, and an open one in its ".part" file.
TEST_F(EngineTest, AStartIndexesTheSegmentsAKilledWriterLeft) {
  const zc_core::RecordingFormat format{16000, 16};
  start();
  const std::string id = new_recording_row(format, "mic");
  const fs::path folder = engine_->session_dir(id);
  end_engine();
  const auto audio = zc_test::synth(72.0, {"pinknoise"}, 16000, -20);
  zc_recorder::SegmentInfo renamed;
  {
    zc_recorder::SegmentWriter writer(folder, 0, 0, format);
    renamed = writer.push(audio).at(0);
  }

  start();
  const auto segments = engine_->store()->segments(id);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].path, renamed.path);
  EXPECT_EQ(segments[0].sha256, renamed.sha256);
  EXPECT_EQ(segments[0].end_ms, 60000);
  const std::int64_t flushed_ms = (10 * 16000 - 1) / 4096 * 4096 * 1000 / 16000;
  EXPECT_EQ(segments[1].start_ms, 60000);
  EXPECT_EQ(segments[1].end_ms, 60000 + flushed_ms);
  EXPECT_EQ(engine_->store()->session(id)->audio_ms, 60000 + flushed_ms);
  EXPECT_EQ(zc_audio::decode_wav_to_16k(engine_->audio_wav(id)).size(),
            static_cast<std::size_t>((60000 + flushed_ms) * 16));
}

// A start killed while it rebuilds what a killed recorder left: the start after it still finds
// every recording unfinished, rebuilds the rest and ends each one with all of its audio.
TEST_F(EngineTest, AStartKilledDuringRecoveryLeavesTheRestToTheNextStart) {
  const zc_core::RecordingFormat format{16000, 16};
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(new_recording_row(format, "mic"));
  std::vector<fs::path> folders;
  for (const auto& id : ids) folders.push_back(engine_->session_dir(id));
  end_engine();
  // Each recorder was killed 72 s in: a complete segment the index lacks, and 10 s of the next
  // in its ".part" file (flushed up to the last whole frame).
  const auto audio = zc_test::synth(72.0, {"pinknoise"}, 16000, -20);
  for (const auto& folder : folders) {
    zc_recorder::SegmentWriter writer(folder, 0, 0, format);
    ASSERT_EQ(writer.push(audio).size(), 1u);
  }
  const std::int64_t end_ms = 60000 + (10 * 16000 - 1) / 4096 * 4096 * 1000 / 16000;

  std::string first;
  {
    const fs::path log = dir_ / "recovery.log";
    Child child({ZC_CRASH_RECORDER, "--recover", data_dir().string()}, log);
    const auto line = child.line(120s);
    ASSERT_TRUE(line) << "the start ended or hung; its log:\n" << crash_recorder_log(log);
    ASSERT_EQ(line->rfind("recovered ", 0), 0u) << *line;
    first = line->substr(std::string("recovered ").size());
    child.kill();
  }
  ASSERT_NE(std::find(ids.begin(), ids.end(), first), ids.end()) << first;

  start();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE(id == first ? id + " (recovered before the kill)" : id);
    const auto row = engine_->store()->session(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "stopped");
    EXPECT_EQ(row->failure, "app_restart");
    EXPECT_EQ(row->audio_ms, end_ms);
    const auto segments = engine_->store()->segments(id);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].end_ms, 60000);
    EXPECT_EQ(segments[1].start_ms, 60000);
    EXPECT_EQ(segments[1].end_ms, end_ms);
    for (const auto& e : fs::directory_iterator(folders[i]))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    EXPECT_EQ(zc_audio::decode_wav_to_16k(engine_->audio_wav(id)).size(),
              static_cast<std::size_t>(end_ms * 16));
  }
}

}  // namespace
}  // namespace zc_engine::testing
