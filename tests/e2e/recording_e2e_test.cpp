// One recording through the real backends. A player with its own desktop entry speaks a dialogue
// of two espeak-ng voices into a private sound server; the engine, configured through config.json
// as a user would configure it (a loopback transcription service and a loopback chat model),
// records it as an application capture with the generated speaker models. After the stop the
// recording is complete (transcript, speakers, live insights, final report, archive), and
// harkwell-mcp, started as a second process on the same data folder, reads it back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zc_test/engine_fixture.hpp"
#include "mcp_session.hpp"
#include "model_peer.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_engine/engine.hpp"
#include "zc_speaker/model.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace zc_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zc_engine::testing::EventLog;
using zc_engine::testing::eventually;

constexpr std::uint32_t kPlayerRate = 48000;
constexpr const char* kAppId = "org.example.Dialogue";

struct Turn {
  std::string voice;
  std::string text;
};

// Turns of 3 to 5 s without commas, so that each is one stretch of speech for the chunker.
const std::vector<Turn> kScript{
    {"en+m3", "The quarterly numbers arrived late again this morning and nobody was surprised."},
    {"en+f4", "Then we should move the budget review to Thursday afternoon instead of Monday."},
    {"en+m3", "Thursday works for me but the finance team may object to the new date."},
    {"en+f4", "I will write to them today and ask which afternoon they would prefer."},
    {"en+m3", "Please copy me on that message so that I can follow the whole thread."},
    {"en+f4", "Of course and I will attach the draft schedule and the travel spreadsheet."},
};
// A word that only the last turn says.
constexpr const char* kLastTurnWord = "spreadsheet";

// The dialogue as the player's samples: each turn after 1.5 s of silence, 2 s of silence at the
// end; and how long each turn sounds.
struct Dialogue {
  std::vector<float> samples;
  std::vector<std::int64_t> turn_ms;
};

Dialogue speak(const std::vector<Turn>& turns) {
  Dialogue d;
  const auto pause = [&](double seconds) {
    d.samples.insert(d.samples.end(), static_cast<std::size_t>(seconds * kPlayerRate), 0.0f);
  };
  for (const auto& turn : turns) {
    pause(1.5);
    const auto speech = zc_test::speech(turn.text, kPlayerRate, turn.voice);
    d.samples.insert(d.samples.end(), speech.begin(), speech.end());
    d.turn_ms.push_back(static_cast<std::int64_t>(speech.size() * 1000 / kPlayerRate));
  }
  pause(2.0);
  return d;
}

// The one place that starts the sound server the recording is made on.
std::unique_ptr<zc_test::SoundServer> start_sound_server(zc_test::ServerKind kind) {
  return zc_test::make_sound_server(kind);
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<zc_test::ScriptLine> script_lines(const Dialogue& d) {
  std::vector<zc_test::ScriptLine> lines;
  for (std::size_t i = 0; i < kScript.size(); ++i) lines.push_back({kScript[i].text, d.turn_ms[i]});
  return lines;
}

class RecordingEndToEnd : public ::testing::TestWithParam<zc_test::ServerKind> {
 protected:
  RecordingEndToEnd()
      : dialogue_(speak(kScript)),
        transcription_(script_lines(dialogue_), zc_test::ScriptOrder::kInTurn),
        rt_(zc_runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}) {
    // harkwell-mcp's input is a pipe; a child that ended must fail a write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    install_player();
    write_config();
    rt_.start();
  }

  ~RecordingEndToEnd() override {
    if (engine_) {
      for (const auto& row : engine_->store()->sessions(true, 100))
        if (engine_->is_active(row.id)) engine_->stop_session(row.id, "user");
      EXPECT_TRUE(eventually([&] { return engine_->active_count() == 0; }, 30s));
    }
    events_.reset();
    rt_.stop();
    // Its temporary folders go next.
    EXPECT_TRUE(zc_engine::end_engine(engine_)) << "the engine did not end within 30 s";
  }

  // The player's desktop entry in the user's application folder, so that the application list
  // names it as an installed application.
  void install_player() {
    const fs::path apps = home_.path() / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / (std::string(kAppId) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Dialogue Player\nExec="
        << zc_test::SoundServer::player().string() << " file %f\n";
  }

  // config.json as a user writes it: transcription by the loopback service, one at a time so
  // that the turns arrive in order, and the loopback chat model with short live rounds.
  void write_config() {
    fs::create_directories(data_dir_);
    std::ofstream(data_dir_ / "config.json") << R"({
  "service": {"mode": "custom"},
  "asr": {
    "provider": "loopback",
    "protocol": "local",
    "base_url": ")" << transcription_.base_url() << R"(",
    "model": "dialogue",
    "concurrency": 1,
    "transport": {"request_retries_secs": [], "fallback_retries_secs": []}
  },
  "llm": {
    "use": "loopback",
    "providers": {
      "loopback": {"base_url": ")" << model_.base_url() << R"(", "model": "notes", "prices": [1.0, 0.5, 2.0]}
    }
  },
  "summary_tuning": {"interval_secs": 4},
  "output_lang": "en",
  "auto_stop": {"silence_minutes": 0, "max_minutes": 0}
})";
  }

  // The engine on the machine's capture (which reads the user's application folder) and the
  // generated speaker models as the application's own model folder; waits until they are ready.
  void start_engine() {
    const fs::path models = home_.path() / "models";
    fs::create_directories(models);
    const fs::path voice = fs::path(ZC_SPEAKER_MODELS_DIR) / "voice.onnx";
    const fs::path segmentation = fs::path(ZC_SPEAKER_MODELS_DIR) / "segmentation-energy.onnx";
    fs::copy_file(voice, models / "voice.onnx");
    fs::copy_file(segmentation, models / "segmentation-3.0.int8.onnx");
    zc_engine::EngineOptions options;
    options.speaker_model =
        zc_speaker::model::ModelSpec{"generated-voice", "voice.onnx", "https://example.invalid/v.onnx",
                                     zc_speaker::model::sha256_file(voice),
                                     static_cast<std::uint64_t>(fs::file_size(voice))};
    options.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
        zc_speaker::model::SegmentationFile{"segmentation-3.0.int8.onnx",
                                            zc_speaker::model::sha256_file(segmentation)},
        zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", "0"}};
    engine_ = zc_engine::Engine::start_configured(
        rt_.executor(), data_dir_, zc_core::config::Config::load_or_init(data_dir_), nullptr,
        nullptr, std::nullopt, options);
    events_ = std::make_unique<EventLog>(rt_, *engine_);
    engine_->prepare_voice_model_from(models);
    ASSERT_TRUE(eventually([&] { return engine_->voice_model().state == "ready"; }, 30s))
        << engine_->voice_model().state;
  }

  // The application list's entry for the player, once it plays.
  std::optional<nlohmann::json> listed_player() {
    std::optional<nlohmann::json> found;
    eventually(
        [&] {
          for (const auto& app : engine_->list_apps())
            if (app.value("app_id", "") == kAppId && app.value("is_emitting", false)) found = app;
          return found.has_value();
        },
        30s);
    return found;
  }

  // Starts the player, records it from the application list's entry, has it speak the dialogue
  // and stops the recording once every turn is transcribed. Returns the recording's id; the
  // number of live insights announced before the stop goes to `live_insights`.
  std::string record_dialogue(std::size_t& live_insights) {
    const fs::path sound = home_.path() / "dialogue.f32";
    std::ofstream(sound, std::ios::binary)
        .write(reinterpret_cast<const char*>(dialogue_.samples.data()),
               static_cast<std::streamsize>(dialogue_.samples.size() * sizeof(float)));
    // The player plays silence until it is told to speak.
    zc_test::Child player({zc_test::SoundServer::player().string(), "--name", "Dialogue",
                           "--latency-ms", "100", "file", sound.string()},
                          true);
    const auto app = listed_player();
    if (!app) {
      ADD_FAILURE() << "the player is not listed under its desktop entry";
      return {};
    }
    EXPECT_EQ(app->value("name", ""), "Dialogue Player");

    zc_engine::StartOptions start;
    start.source = zc_core::MacApp{app->value("app_id", "")};
    start.summary_mode = zc_core::SummaryMode::kLive;
    start.format = {48000, 16};
    start.auto_stop = zc_core::config::AutoStop{0, 0};
    const auto started = engine_->start_session_opts(start);
    const std::string id = started.row.id;
    EXPECT_EQ(started.row.title, "Dialogue Player");
    if (!eventually([&] { return !events_of<zc_core::events::Level>(id).empty(); }, 30s)) {
      ADD_FAILURE() << "no audio reached the recording";
      return id;
    }

    ::kill(player.pid(), SIGUSR1);
    EXPECT_TRUE(player.read_line(10s));  // "playing"
    EXPECT_TRUE(player.read_line(60s));  // "played"
    // The last turn has left the sound server; wait for its transcript.
    EXPECT_TRUE(eventually([&] { return engine_->transcript(id).size() >= kScript.size(); }, 20s))
        << engine_->transcript(id).size() << " of " << kScript.size() << " turns transcribed";
    live_insights = events_of<zc_core::events::InsightEvent>(id).size();

    engine_->stop_session(id, "user");
    EXPECT_TRUE(events_->wait_status(id, "stopped", 40s));
    EXPECT_TRUE(eventually([&] { return !engine_->is_active(id); }, 10s));
    return id;
  }

  // Every turn in order, each sent to the transcription service whole (one request of about its
  // length), and the speakers taking turns as the voices do.
  void expect_turns(const std::vector<zc_core::TranscriptEvent>& transcript) {
    std::vector<std::string> texts;
    for (const auto& e : transcript) texts.push_back(e.text);
    std::vector<std::string> expected;
    for (const auto& turn : kScript) expected.push_back(turn.text);
    EXPECT_EQ(texts, expected);
    const auto requests = transcription_.received();
    ASSERT_EQ(requests.size(), kScript.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto sent_ms = static_cast<std::int64_t>((requests[i].body.size() - 44) / 32);
      EXPECT_NEAR(static_cast<double>(sent_ms), static_cast<double>(dialogue_.turn_ms[i]), 1000.0)
          << "turn " << i;
    }
    EXPECT_EQ(transcription_.refused(), 0u);

    ASSERT_EQ(transcript.size(), kScript.size());
    ASSERT_TRUE(transcript[0].speaker && transcript[1].speaker);
    EXPECT_NE(transcript[0].speaker, transcript[1].speaker);
    for (std::size_t i = 2; i < transcript.size(); ++i)
      EXPECT_EQ(transcript[i].speaker, transcript[i % 2].speaker) << "turn " << i;
  }

  // The stored insights and the final report cite turns of the transcript, the report was
  // announced, and every model call is in the spending ledger at the configured prices (120
  // tokens in at $1 and 30 out at $2 per million).
  void expect_insights_and_report(const std::string& id,
                                  const std::vector<zc_core::TranscriptEvent>& transcript) {
    std::set<std::string> event_ids;
    for (const auto& e : transcript) event_ids.insert(e.id);
    const auto insights = engine_->insights(id);
    ASSERT_FALSE(insights.empty());
    for (const auto& insight : insights) {
      ASSERT_FALSE(insight.evidence.empty()) << insight.text;
      for (const auto& e : insight.evidence)
        EXPECT_TRUE(event_ids.count(e.event_id)) << insight.text;
    }

    auto& store = *engine_->store();
    const auto report = store.report(id);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->is_final);
    EXPECT_EQ(report->model, "loopback:notes");
    ASSERT_EQ(report->sections.size(), 1u);
    const auto& bullets = report->sections[0]["bullets"];
    ASSERT_EQ(bullets.size(), kScript.size());
    for (const auto& bullet : bullets) {
      ASSERT_EQ(bullet["evidence"].size(), 1u);
      EXPECT_TRUE(event_ids.count(bullet["evidence"][0]["event_id"].get<std::string>()));
    }
    bool announced = false;
    for (const auto& r : events_of<zc_core::events::Report>(id)) announced = announced || r.is_final;
    EXPECT_TRUE(announced);

    const auto [calls, usd] = store.locked([&](zc_store::Connection& conn) {
      auto st = conn.prepare(
          "SELECT count(*), total(usd) FROM usage_ledger WHERE session_id = ?1 AND provider = ?2");
      st.bind(1, id);
      st.bind(2, std::string("loopback:notes"));
      st.step();
      return std::pair{st.int64(0), st.real(1)};
    });
    EXPECT_EQ(static_cast<std::size_t>(calls), model_.rounds() + model_.reports());
    EXPECT_NEAR(usd, static_cast<double>(calls) * 0.00018, 1e-9);
  }

  // An assistant reads the recording through harkwell-mcp on the same data folder.
  void expect_read_over_mcp(const std::string& id) {
    const auto report = engine_->store()->report(id);
    ASSERT_TRUE(report);
    McpSession mcp(ZC_HARKWELL_MCP);
    const auto listed = mcp.call_tool("list_recordings", nlohmann::json::object());
    ASSERT_EQ(listed["recordings"].size(), 1u);
    EXPECT_EQ(listed["recordings"][0]["id"], id);
    EXPECT_EQ(listed["recordings"][0]["has_report"], true);
    const auto found = mcp.call_tool("search_transcripts", {{"query", kLastTurnWord}});
    ASSERT_EQ(found["transcript_hits"].size(), 1u);
    EXPECT_EQ(found["transcript_hits"][0]["session_id"], id);
    EXPECT_EQ(found["transcript_hits"][0]["text"], kScript.back().text);
    const auto summary = mcp.call_tool("get_recording_summary", {{"session_id", id}});
    EXPECT_EQ(summary["report"]["body"], report->body);
    EXPECT_EQ(summary["report"]["is_final"], true);
    EXPECT_EQ(summary["speakers"].size(), 2u);
  }

  template <class Event>
  std::vector<Event> events_of(const std::string& id) const {
    std::vector<Event> out;
    for (const auto& e : events_->events())
      if (const auto* x = std::get_if<Event>(&e); x && x->session_id == id) out.push_back(*x);
    return out;
  }

  std::unique_ptr<zc_test::SoundServer> server_ = start_sound_server(GetParam());
  zc_test::TempDir home_{"zc-e2e"};
  ScopedEnv data_home_{"XDG_DATA_HOME", home_.path().string()};
  ScopedEnv data_override_{"ZC_DATA_DIR", std::nullopt};
  const fs::path data_dir_ = zc_core::default_data_dir();
  Dialogue dialogue_;
  zc_test::TranscriptionPeer transcription_;
  ModelPeer model_;
  zc_runtime::Runtime rt_;
  std::shared_ptr<zc_engine::Engine> engine_;
  std::unique_ptr<EventLog> events_;
};

INSTANTIATE_TEST_SUITE_P(Servers, RecordingEndToEnd,
                         ::testing::ValuesIn(zc_test::kServerKinds),
                         [](const auto& info) { return zc_test::server_name(info.param); });

TEST_P(RecordingEndToEnd, ADialogueRecordedFromAnApplicationIsCompleteAndReadableOverMcp) {
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kScript.size(); ++i)
    ASSERT_GE(dialogue_.turn_ms[i], 3000) << "turn " << i << " is too short";
  ASSERT_NO_FATAL_FAILURE(start_engine());
  std::size_t live_insights = 0;
  const std::string id = record_dialogue(live_insights);
  ASSERT_FALSE(HasFailure());

  const auto row = engine_->store()->session(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->failure, std::nullopt);
  std::vector<std::string> statuses;
  for (const auto& s : events_->statuses(id))
    if (s != "capturing/source_silent") statuses.push_back(s);
  EXPECT_EQ(statuses, (std::vector<std::string>{"capturing", "stopping/user", "processing",
                                                "stopped/user"}));

  const auto transcript = engine_->transcript(id);
  expect_turns(transcript);
  EXPECT_EQ(engine_->speakers(id).size(), 2u);
  EXPECT_GT(live_insights, 0u) << "no insight arrived while the recording ran";
  expect_insights_and_report(id, transcript);
  const auto segments = engine_->store()->segments(id);
  ASSERT_FALSE(segments.empty());
  for (const auto& s : segments)
    EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", s.path}), 0) << s.path;
  expect_read_over_mcp(id);

  std::cout << "[ e2e ] wall time "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms, " << model_.rounds() << " live rounds\n";
}

}  // namespace
}  // namespace zc_e2e
