// Transcription from the page: the local model switch with its status and analytics event, the
// readiness check before a recording is transcribed anew, and retrying a recording's failed
// ranges, over a real engine with a generated whisper model or a loopback transcription peer.
#include <fstream>
#include <iterator>

#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "analytics_sink.hpp"
#include "window_fixture.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/tiny_whisper_model.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using zc_core::config::LocalAsrModel;

// The properties of the "asr_mode_changed" events this program sent, without the common ones.
std::vector<nlohmann::json> mode_changes() {
  std::vector<nlohmann::json> out;
  for (auto event : AnalyticsSink::get().events("asr_mode_changed")) {
    auto properties = event["properties"];
    for (const char* common : {"$lib", "app_version", "arch", "os"}) properties.erase(common);
    out.push_back(properties);
  }
  return out;
}

std::string tiny_model_bytes() {
  static const std::string bytes = [] {
    zc_test::TempDir dir("zc-window-whisper");
    const fs::path path = dir.path() / "model.bin";
    zc_test::write_tiny_whisper_model(path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

std::string tiny_model_file(LocalAsrModel model) {
  return "ggml-" + std::string(zc_core::config::to_string(model)) + "-window.bin";
}

class LocalModelCommandsTest : public WindowTest {
 protected:
  LocalModelCommandsTest() {
    (void)AnalyticsSink::get();
    repository_.start();  // answers nothing: every model not placed by the test fails
  }
  ~LocalModelCommandsTest() override { repository_.stop(); }

  void start_local() {
    zc_test::TempDir scratch("zc-window-digest");
    const auto probe = scratch.path() / "model.bin";
    std::ofstream(probe, std::ios::binary) << tiny_model_bytes();
    const auto digest = zc_asr::whisper::sha256_file(probe);
    main::DesktopOptions options;
    options.start_engine = [this, digest](boost::asio::any_io_executor executor,
                                          const fs::path& dir, zc_core::config::Config config,
                                          std::optional<zc_engine::AccountAsr> managed) {
      config.service.env = "local";
      config.service.local_url = "";
      // The local model "base" is prepared at start.
      config.local_asr.online = false;
      config.local_asr.enabled = true;
      config.local_asr.whisper.threads = 2;
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      zc_engine::local_asr::ModelTable table;
      for (auto m : {LocalAsrModel::kTiny, LocalAsrModel::kBase, LocalAsrModel::kSmall}) {
        table[static_cast<std::size_t>(m)] = zc_asr::whisper::ModelSpec{
            "Window " + std::string(zc_core::config::to_string(m)), tiny_model_file(m), digest,
            tiny_model_bytes().size()};
      }
      engine_options.whisper_models = table;
      engine_options.whisper_repository = repository_.base_url();
      engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                    nullptr, nullptr, std::move(managed),
                                                    std::move(engine_options));
      return engine_;
    };
    start_desktop(std::move(options));
    // The start-up takes the switch from the settings file, which tests leave off.
    telemetry::set_diagnostics_enabled(true);
  }

  void place(LocalAsrModel model) {
    const auto folder = data_dir() / "models" / "asr";
    fs::create_directories(folder);
    std::ofstream(folder / tiny_model_file(model), std::ios::binary) << tiny_model_bytes();
  }

  bool status_until(const std::string& condition) {
    return page_until("const s = await ipc.invoke('local_asr_status'); return String(" + condition +
                      ");", 60s);
  }

  zc_test::HttpServer repository_;
};

TEST_F(LocalModelCommandsTest, TheSwitchIsStoredPreparedShownAndReported) {
  // The capture endpoint serves the whole process: only this test's events count.
  const auto earlier = mode_changes().size();
  start_local();
  // Nothing to load: the model chosen at start cannot be fetched.
  ASSERT_TRUE(status_until("s.state === 'failed'")) << invoke("local_asr_status").dump();
  const auto failed = invoke("local_asr_status")["ok"];
  EXPECT_EQ(failed["online"], false);
  EXPECT_EQ(failed["model"], "base");
  EXPECT_EQ(failed["active_model"], nullptr);
  EXPECT_TRUE(failed["error"].is_string());
  ASSERT_EQ(failed["models"].size(), 3u);
  EXPECT_EQ(failed["models"][0], nlohmann::json({{"id", "tiny"}, {"label", "Window tiny"},
                                                 {"bytes", tiny_model_bytes().size()},
                                                 {"cached", false}}));
  // The settings view shows the failure and offers to try again.
  show_settings("Local transcription model");
  ASSERT_TRUE(page_until(
      "const p = [...document.querySelectorAll('#view-settings p.sub')]"
      ".find((e) => e.textContent.startsWith('Failed'));"
      "const retry = [...document.querySelectorAll('#view-settings button')]"
      ".find((b) => b.textContent === 'Try again');"
      "return String(Boolean(p) && Boolean(retry) && !retry.hidden);"));

  // Without a back end, transcribing anew is refused before the recording is looked at.
  EXPECT_EQ(invoke("transcribe_with_asr", {{"id", "nope"}}),
            nlohmann::json({{"error", "Configure a transcription API key in Settings first"}}));
  EXPECT_EQ(invoke("retry_asr", {{"id", "nope"}}), nlohmann::json({{"error", "no session nope"}}));

  // Refused before the engine is asked: a model the table does not know, a missing switch.
  const auto unknown = invoke("set_local_asr", {{"online", false}, {"enabled", true},
                                                {"model", "large"}, {"retry", false}});
  EXPECT_EQ(unknown["error"].get<std::string>().rfind(
                "invalid args `model` for command `set_local_asr`", 0),
            0u)
      << unknown.dump();
  EXPECT_EQ(invoke("set_local_asr", {{"online", false}, {"enabled", true}, {"model", "tiny"}}),
            nlohmann::json({{"error", "command set_local_asr missing required key retry"}}));
  // The engine refuses when the settings cannot be saved; its text is the answer.
  const auto settings_file = data_dir() / "config.json";
  fs::remove(settings_file);
  fs::create_directory(settings_file);
  const auto refused = invoke("set_local_asr", {{"online", false}, {"enabled", true},
                                                {"model", "tiny"}, {"retry", false}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  EXPECT_EQ(invoke("local_asr_status")["ok"]["model"], "base");
  fs::remove(settings_file);

  // The model is there now; the view applies the choice of "tiny" and shows it ready.
  place(LocalAsrModel::kTiny);
  page(R"(
    const view = document.getElementById('view-settings');
    const select = [...view.querySelectorAll('select')].find((s) =>
        [...s.options].some((o) => o.value === 'tiny'));
    select.value = 'tiny';
    [...view.querySelectorAll('button')].find((b) => b.textContent === 'Apply').click();
    return 'ok';
  )");
  ASSERT_TRUE(status_until("s.state === 'ready' && s.active_model === 'tiny'"));
  const auto ready = invoke("local_asr_status")["ok"];
  EXPECT_EQ(ready["online"], false);
  EXPECT_EQ(ready["enabled"], true);
  EXPECT_EQ(ready["model"], "tiny");
  EXPECT_EQ(ready["route"], "local");
  EXPECT_EQ(ready["error"], nullptr);
  EXPECT_TRUE(page_until(
      "return String([...document.querySelectorAll('#view-settings p.sub')]"
      ".some((e) => e.textContent === 'Ready · in use: tiny'));"));
  EXPECT_EQ(zc_core::config::Config::load_strict(data_dir()).local_asr.model, LocalAsrModel::kTiny);

  // Only the change the engine took was reported, with the arguments as given.
  ASSERT_TRUE(AnalyticsSink::get().wait("asr_mode_changed", earlier + 1));
  const auto sent = mode_changes();
  const nlohmann::json reported = {{"online", false}, {"fallback_enabled", true}, {"model", "tiny"}};
  EXPECT_EQ(std::vector<nlohmann::json>(sent.begin() + static_cast<std::ptrdiff_t>(earlier), sent.end()),
            std::vector<nlohmann::json>{reported});

  // The local model is a back end: the readiness check passes and the engine answers.
  EXPECT_EQ(invoke("transcribe_with_asr", {{"id", "nope"}}),
            nlohmann::json({{"error", "no session nope"}}));
}

// A recording transcribed by a loopback peer, then transcribed anew and retried from the page.
class RetranscriptionTest : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_.base_url());
  }

  std::string stored_text(const std::string& id) const {
    std::string text;
    for (const auto& e : engine_->transcript(id)) text += e.text;
    return text;
  }

  template <class Check>
  bool within(std::chrono::seconds cap, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static constexpr const char* kLine = "The budget moves to the second quarter.";
  zc_test::TranscriptionPeer peer_{{{kLine, 2800}}};
};

TEST_F(RetranscriptionTest, TranscribeAnewAndRetryFromThePage) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  page(R"(
    window.__statuses = [];
    ipc.listen('engine', (e) => { if (e.type === 'status') window.__statuses.push(e); });
    return 'ok';
  )");
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"desk-mic"};
  options.summary_mode = zc_core::SummaryMode::kLive;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto id = engine_->start_session_opts(options).row.id;
  auto voice = zc_test::speech(kLine, 16000);
  std::vector<float> audio(8000, 0.0f);
  audio.insert(audio.end(), voice.begin(), voice.end());
  audio.resize(audio.size() + 32000, 0.0f);
  capture_->play("desk-mic", audio, 16000);
  ASSERT_TRUE(within(60s, [&] { return !stored_text(id).empty(); }));

  EXPECT_EQ(invoke("transcribe_with_asr", {{"id", id}}),
            nlohmann::json({{"error", "End the recording before transcribing it again"}}));
  engine_->stop_session(id, "user");
  ASSERT_TRUE(within(30s, [&] { return engine_->sessions(true).empty() && engine_->archives_closed(); }));
  const auto first = stored_text(id);

  // Nothing failed and a transcript exists: nothing to retry.
  const nlohmann::json nothing = {{"ok", {{"queued", 0}}}};
  EXPECT_EQ(invoke("retry_asr", {{"id", id}}), nothing);
  EXPECT_EQ(invoke("retry_asr", {{"id", "nope"}}), nlohmann::json({{"error", "no session nope"}}));
  EXPECT_EQ(invoke("transcribe_with_asr", {{"id", "nope"}}),
            nlohmann::json({{"error", "no session nope"}}));

  // The service is out while the recording is transcribed anew: its transcript is gone and its
  // speech waits as failed ranges.
  peer_.fail_with(503);
  const auto anew = invoke("transcribe_with_asr", {{"id", id}});
  ASSERT_TRUE(anew.contains("ok") && anew["ok"].is_number_unsigned()) << anew.dump();
  const auto queued = anew["ok"].get<std::uint64_t>();
  EXPECT_GE(queued, 1u);
  EXPECT_TRUE(engine_->transcript(id).empty());
  ASSERT_TRUE(page_until("return String(window.__statuses.some((e) => e.detail === "
                         "'transcript_reset' && e.session_id === " + nlohmann::json(id).dump() +
                         "));"))
      << page("return window.__statuses;");
  const auto waiting = invoke("retry_asr", {{"id", id}});
  ASSERT_TRUE(waiting.contains("ok")) << waiting.dump();
  EXPECT_GE(waiting["ok"]["queued"].get<std::uint64_t>(), 1u);

  // Back again: a retry brings the transcript back as it was.
  peer_.fail_with(std::nullopt);
  const auto retried = invoke("retry_asr", {{"id", id}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  ASSERT_TRUE(within(60s, [&] { return !stored_text(id).empty(); }));
  EXPECT_EQ(stored_text(id), first);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
