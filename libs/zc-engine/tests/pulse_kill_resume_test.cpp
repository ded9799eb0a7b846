// A recording of the private sound server's microphone whose process is killed (SIGKILL) before
// any of its speech came back from the transcription peer: the next start transcribes the archived
// speech, writes the final report and ends the recording as stopped, announcing each step; a start
// after that leaves the finished recording alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "zc_core/config/config.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kKilledRunSentences = {
    "Let us go through the numbers for the third quarter.",
    "The new office opens in March.",
    "Please send me the notes after the call, and the budget too.",
};
constexpr const char* kKilledRunSummary = "The quarter's numbers and the new office were discussed.";

std::vector<zc_test::ScriptLine> killed_run_script() {
  std::vector<zc_test::ScriptLine> lines;
  for (const auto& s : kKilledRunSentences)
    lines.push_back({s, static_cast<std::int64_t>(zc_test::speech(s, 16000).size() / 16)});
  return lines;
}

class KilledRecordingTest : public EngineTest {
 protected:
  KilledRecordingTest() : peer_(killed_run_script()) {
    model_.on("POST", "/v1/chat/completions", [](const zc_test::RecordedRequest& request) {
      const bool round = request.body.find("new_segments") != std::string::npos;
      std::string quoted;
      zc_core::json::append_string(
          quoted, round ? std::string(R"({"ops":[]})")
                        : std::string(R"({"summary":")") + kKilledRunSummary + "\"}");
      return zc_test::Reply::json(
          200, R"({"choices":[{"message":{"role":"assistant","content":)" + quoted +
                   R"(}}],"usage":{"prompt_tokens":50,"completion_tokens":9}})");
    });
    model_.start();
  }
  ~KilledRecordingTest() override { model_.stop(); }

  // Transcription by the peer, reports by the loopback model.
  zc_core::config::Config settings() const {
    auto c = offline_config();
    c.service.mode = "custom";
    c.local_asr.online = true;
    c.asr.protocol = "local";
    c.asr.provider = "peer";
    c.asr.model = "script";
    c.asr.base_url = peer_.base_url();
    c.asr.transport.request_retries_secs = {};
    c.asr.transport.fallback_retries_secs = {};
    c.llm = zc_core::config::LlmConfig::json_blank();
    c.llm.use = "local";
    c.llm.providers["local"].base_url = model_.base_url() + "/v1";
    c.llm.providers["local"].model = "m";
    return c;
  }

  std::size_t report_requests() const {
    std::size_t n = 0;
    for (const auto& r : model_.requests())
      if (r.body.find("new_segments") == std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<zc_test::SoundServer> server_ =
      zc_test::make_sound_server(zc_test::ServerKind::pulseaudio);
  zc_test::TranscriptionPeer peer_;
  zc_test::HttpServer model_;
};

// The size of a file, 0 when it is missing.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

TEST_F(KilledRecordingTest, TheNextStartTranscribesAndReportsItOnceAndEndsItStopped) {
  // The script at 48 kHz as the player's file (mono float32), a second of silence after each.
  const fs::path speech_file = dir_.path() / "speech.f32";
  {
    std::vector<float> audio;
    for (const auto& s : kKilledRunSentences) {
      const auto spoken = zc_test::speech(s, 48000);
      audio.insert(audio.end(), spoken.begin(), spoken.end());
      audio.insert(audio.end(), 48000, 0.0f);
    }
    std::ofstream(speech_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()),
               static_cast<std::streamsize>(audio.size() * sizeof(float)));
  }
  settings().save(data_dir());
  // Nothing the killed run sends comes back before its end.
  peer_.hold_answers();

  std::string id;
  {
    zc_test::Child recorder({ZC_CRASH_RECORDER, "--machine", data_dir().string()}, true);
    const auto line = recorder.read_line(60s);
    ASSERT_TRUE(line && line->starts_with("recording ")) << line.value_or("(no line)");
    id = line->substr(std::string("recording ").size());
    zc_test::Child player({zc_test::SoundServer::player().string(), "--device", "micsrc", "file",
                           speech_file.string()},
                          true);
    // The player waits for its signal once it plays silence into the microphone.
    ASSERT_TRUE(eventually([&] { return !server_->sink_inputs(player.pid()).empty(); }, 20s));
    ::kill(player.pid(), SIGUSR1);
    for (const char* word : {"playing", "played"}) {
      const auto said = player.read_line(60s);
      ASSERT_TRUE(said && said->starts_with(word)) << said.value_or("(no line)");
    }
    // The open segment reaches its ".part" file every 5 s of audio: two writes after the speech
    // ended hold all of it.
    const fs::path part =
        zc_core::config::StorageConfig::default_recordings_dir(data_dir()) / id / "000000.flac.part";
    for (int write = 0; write < 2; ++write) {
      const auto before = size_of(part);
      ASSERT_TRUE(eventually([&] { return size_of(part) > before; }, 30s)) << part;
    }
    ::kill(recorder.pid(), SIGKILL);
    recorder.wait();
  }
  peer_.release_answers();

  EngineOptions options;
  options.resume_on_start = false;  // the log below hears every status
  start(settings(), options);
  EXPECT_EQ(engine_->store()->session(id)->status, "processing");
  {
    EventLog log(rt_, *engine_);
    engine_->resume_interrupted();
    ASSERT_TRUE(log.wait_status(id, "stopped", 120s));
    const auto statuses = log.statuses(id);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "processing");
    EXPECT_EQ(statuses.back(), "stopped/app_restart");
    for (const auto& s : statuses) EXPECT_FALSE(s.starts_with("stopping/report_error")) << s;
  }
  const auto row = engine_->store()->session(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->failure, "app_restart");
  std::vector<std::string> texts;
  for (const auto& e : engine_->store()->transcript(id)) texts.push_back(e.text);
  EXPECT_EQ(texts, kKilledRunSentences);
  const auto report = engine_->store()->report(id);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->is_final);
  EXPECT_NE(report->body.find(kKilledRunSummary), std::string::npos) << report->body;
  EXPECT_EQ(report_requests(), 1u);

  // Finished now: a later start takes nothing up again.
  const auto transcribed = peer_.answered();
  end_engine();
  zc_test::LogCapture captured;
  start(settings());
  EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
  EXPECT_EQ(captured.count("resuming an interrupted recording"), 0u);
  end_engine();
  EXPECT_EQ(peer_.answered(), transcribed);
  EXPECT_EQ(report_requests(), 1u);
}

}  // namespace
}  // namespace zc_engine::testing
