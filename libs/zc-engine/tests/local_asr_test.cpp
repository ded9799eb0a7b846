// Local transcription models: the engine fetches generated whisper models from a loopback model
// repository, verifies and really loads them, and hands them to the router.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "zc_test/engine_fixture.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/tiny_whisper_model.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using local_asr::Model;
using zc_asr::whisper::ModelSpec;

// Reads the whole file as raw bytes. Binary mode matters because the result is served over HTTP
// and checked by digest and size, so no byte may be translated.
std::string read_model_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The generated model, written once for the whole test program.
const std::string& whisper_model_bytes() {
  // The lambda runs on the first call and the static keeps its result, so later calls cost
  // nothing. The bytes are copied into memory because the folder is just a local of the lambda.
  static const std::string bytes = [] {
    zc_test::TempDir dir("zc-local-asr-model");
    const fs::path path = dir.path() / "model.bin";
    zc_test::write_tiny_whisper_model(path);
    return read_model_file(path);
  }();
  return bytes;
}

// The expected SHA-256 of the generated model, also computed once. It is taken from the bytes that
// the server sends, so an undamaged download matches it.
const std::string& model_digest() {
  static const std::string digest = [] {
    zc_test::TempDir dir("zc-local-asr-digest");
    const fs::path path = dir.path() / "model.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256_file opens it. A named stream could still hold unwritten bytes at that
    // point.
    std::ofstream(path, std::ios::binary) << whisper_model_bytes();
    return zc_asr::whisper::sha256_file(path);
  }();
  return digest;
}

// One name serves as the path on the server, the file name in the model folder and the source of
// the router's id: kTiny gives "ggml-tiny-test.bin", and the tests then expect
// "whisper:tiny-test".
std::string file_of(Model model) {
  return "ggml-" + std::string(zc_core::config::to_string(model)) + "-test.bin";
}

// Runs an engine against a loopback repository. A test first scripts the downloads with serve or
// serve_held, then assigns the result of start_local to engine_, which status, local_id and
// transcribe_locally read.
class LocalAsrTest : public EngineTest {
 protected:
  LocalAsrTest() { server_.start(); }
  // Members of this class are destroyed before those of the base, so server_ would go before
  // engine_. Dropping the engine here first keeps the repository up for as long as the fixture
  // holds an engine that may be downloading.
  ~LocalAsrTest() override {
    engine_.reset();
    server_.stop();
  }

  // Every model is the generated one under its own file name.
  static local_asr::ModelTable table() {
    local_asr::ModelTable t;
    for (Model m : {Model::kTiny, Model::kBase, Model::kSmall}) {
      // The enum value is the position in the table. The tests rely on the same order in the
      // status, where models[0] is tiny, models[1] is base and models[2] is small.
      t[static_cast<std::size_t>(m)] =
          ModelSpec{"Test " + std::string(zc_core::config::to_string(m)), file_of(m),
                    model_digest(), whisper_model_bytes().size()};
    }
    return t;
  }
  // The repository answers the model's file with `bytes` in ten pieces, `gap` apart; `holds`
  // stop it before a piece until the test opens their gates.
  void serve(Model model, std::chrono::milliseconds gap, std::string bytes = whisper_model_bytes(),
             std::vector<zc_test::Hold> holds = {}) {
    std::vector<std::string> pieces;
    // The added 1 keeps the step above zero and the count at ten pieces or fewer. For 1000 bytes
    // the step is 101, which gives nine pieces of 101 and a last one of 91.
    const std::size_t step = bytes.size() / 10 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step) pieces.push_back(bytes.substr(at, step));
    auto reply = zc_test::Reply::stream(std::move(pieces), gap, false);
    reply.holds = std::move(holds);
    server_.on("GET", "/" + file_of(model), std::move(reply));
  }
  // A download held halfway until the gate opens.
  void serve_held(Model model, const std::shared_ptr<zc_test::Gate>& gate) {
    serve(model, 0ms, whisper_model_bytes(), {{5, gate}});
  }
  // Points the engine at the generated table and the loopback server. The server must be running
  // by now, which the constructor sees to, because its base URL is read here.
  std::shared_ptr<Engine> start_local(zc_core::config::Config config) {
    EngineOptions options;
    options.whisper_models = table();
    options.whisper_repository = server_.base_url();
    return start(std::move(config), std::move(options));
  }
  static zc_core::config::Config local_config(Model model) {
    auto c = offline_config();
    c.local_asr.enabled = true;
    c.local_asr.model = model;
    c.local_asr.whisper.threads = 2;
    return c;
  }
  // Puts a valid model file where a finished download would be. It needs no engine, since the path
  // comes from data_dir(), so a test can call it before or after the start.
  void place(Model model) {
    fs::create_directories(engine_models_dir());
    std::ofstream(engine_models_dir() / file_of(model), std::ios::binary) << whisper_model_bytes();
  }
  fs::path engine_models_dir() const { return data_dir() / "models" / "asr"; }
  local_asr::LocalAsrStatus status() const { return engine_->local_asr_status(); }
  // Polls the status, so a state that lasts a moment can be missed, and a state that already holds
  // passes at once. Tests that wait for "downloading" therefore hold the download at a gate.
  bool wait_state(const std::string& state, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return status().state == state; }, timeout);
  }
  // The placeholder lets a test compare one string whether or not the router has a local model.
  std::string local_id() const {
    auto local = engine_->router()->local();
    return local ? local->id() : "(none)";
  }
  // What the router's local model makes of a second of sound.
  std::string transcribe_locally() {
    // 16000 samples at 16 kHz are one second, filled below with a 440 Hz sine at amplitude 0.3.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    auto segments = rt_.block_on(engine_->router()->transcribe(tone, std::string("en")));
    std::string text;
    for (const auto& s : segments) text += s.text;
    return text;
  }

  zc_test::HttpServer server_;
};

TEST_F(LocalAsrTest, FirstStartDownloadsWithProgressThenServesTheModel) {
  // The download stops twice until the test has seen how far it got.
  const std::vector<std::shared_ptr<zc_test::Gate>> stops = {std::make_shared<zc_test::Gate>(),
                                                             std::make_shared<zc_test::Gate>()};
  serve(Model::kTiny, 0ms, whisper_model_bytes(), {{3, stops[0]}, {7, stops[1]}});
  engine_ = start_local(local_config(Model::kTiny));

  std::vector<std::uint64_t> seen;  // "received" while downloading
  for (const auto& stop : stops) {
    // The first stop needs any progress above 0, the second needs more than the first reading.
    // Opening a gate only after its reading keeps the download from finishing unseen.
    const std::uint64_t before = seen.empty() ? 0 : seen.back();
    ASSERT_TRUE(eventually([&] {
      const auto s = status();
      return s.state == "downloading" && s.received > before;
    }, 30s)) << status().state << " " << status().received;
    seen.push_back(status().received);
    stop->open();
  }
  ASSERT_TRUE(wait_state("ready", 30s));
  EXPECT_GT(seen.back(), seen.front()) << "received never rose";
  // The last reading was taken while the second gate was still shut, so part of the file had yet
  // to be sent.
  EXPECT_LT(seen.back(), whisper_model_bytes().size());

  const auto s = status();
  EXPECT_EQ(s.active_model, Model::kTiny);
  EXPECT_EQ(s.received, s.total);
  EXPECT_EQ(s.total, whisper_model_bytes().size());
  EXPECT_EQ(s.route, "local");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.models[0].cached);
  EXPECT_EQ(engine_->config().local_asr.installed_model, Model::kTiny);
  // Loads the settings again from disk: the installed model must have been saved, not just changed
  // in the running engine.
  EXPECT_EQ(zc_core::config::Config::load_strict(data_dir()).local_asr.installed_model,
            Model::kTiny);
  EXPECT_EQ(local_id(), "whisper:tiny-test");
  EXPECT_NE(transcribe_locally().find(zc_test::TinyWhisperModel::kHelloText), std::string::npos);

  // Choosing the model that is ready again starts nothing.
  const auto requests = server_.request_count();
  // The arguments are online, local enabled and the model; the last one is true just where a
  // failed preparation is to be retried.
  engine_->set_local_asr(false, true, Model::kTiny, false);
  EXPECT_EQ(status().state, "ready");
  EXPECT_EQ(status().received, status().total);
  // That no request comes cannot be waited for, so this pause gives an unwanted download time to
  // reach the server before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.request_count(), requests);
}

TEST_F(LocalAsrTest, DisabledStatusListsCachedFilesAndOfflineChoiceEnablesIt) {
  auto config = offline_config();
  config.local_asr.online = true;  // online on and local off: nothing to prepare
  engine_ = start_local(config);
  // The file appears after the engine has started, so the status has to notice files that were not
  // there at the start.
  place(Model::kBase);

  const auto s = status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.active_model, std::nullopt);
  ASSERT_EQ(s.models.size(), 3u);
  EXPECT_FALSE(s.models[0].cached);
  EXPECT_TRUE(s.models[1].cached);
  EXPECT_FALSE(s.models[2].cached);

  // The record's keys, in order, with a model entry as the interface reads it.
  const auto json = nlohmann::ordered_json::parse(zc_core::json::to_compact(s));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order can be checked because ordered_json keeps the keys as they were parsed; the plain
  // json type would sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"online", "enabled", "quota_exhausted",
                                            "fallback_reason", "model", "active_model", "models",
                                            "route", "state", "received", "total", "error"}));
  EXPECT_EQ(json["models"][1].dump(), R"({"id":"base","label":"Test base","bytes":)" +
                                          std::to_string(whisper_model_bytes().size()) +
                                          R"(,"cached":true})");
  // An empty optional is written as null and keeps its key, as the key list above also shows.
  EXPECT_EQ(json["active_model"], nullptr);
  EXPECT_EQ(json["error"], nullptr);

  // Online off forces local on; the valid cached file is used without a download.
  engine_->set_local_asr(false, false, Model::kBase, false);
  EXPECT_TRUE(engine_->config().local_asr.enabled);
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(status().active_model, Model::kBase);
  // Covers the whole test: neither the disabled start nor the switch to the cached model contacted
  // the repository.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LocalAsrTest, TwoQuickSwitchesKeepOnlyTheSecond) {
  // Held halfway: still running when superseded.
  const auto superseded = std::make_shared<zc_test::Gate>();
  serve_held(Model::kTiny, superseded);
  serve_held(Model::kBase, superseded);
  serve(Model::kSmall, 0ms);
  engine_ = start_local(local_config(Model::kTiny));
  // Makes sure that the first download is really under way, so that the switches below interrupt
  // running work.
  ASSERT_TRUE(wait_state("downloading"));

  engine_->set_local_asr(false, true, Model::kBase, false);
  // Follows without a wait, so the base model may be superseded at whatever point its preparation
  // has reached.
  engine_->set_local_asr(false, true, Model::kSmall, false);
  ASSERT_TRUE(wait_state("ready"));
  // The superseded downloads may go on now; past their end, had they gone on.
  superseded->open();
  std::this_thread::sleep_for(1800ms);

  // Read again after the pause: a superseded download that finished late would show as another
  // active model, route or installed model.
  const auto s = status();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.active_model, Model::kSmall);
  EXPECT_EQ(s.received, s.total);
  EXPECT_EQ(local_id(), "whisper:small-test");
  EXPECT_EQ(engine_->config().local_asr.installed_model, Model::kSmall);
}

TEST_F(LocalAsrTest, DisablingMidDownloadRemovesTheLocalRoute) {
  serve(Model::kTiny, 0ms);
  const auto halfway = std::make_shared<zc_test::Gate>();
  serve_held(Model::kBase, halfway);
  auto config = local_config(Model::kTiny);
  // Local transcription can be turned off later just because online is on; with online off the
  // engine forces local on.
  config.local_asr.online = true;
  engine_ = start_local(config);
  ASSERT_TRUE(wait_state("ready"));

  // While another model downloads, the ready one keeps serving.
  engine_->set_local_asr(true, true, Model::kBase, false);
  ASSERT_TRUE(wait_state("downloading"));
  EXPECT_EQ(status().active_model, Model::kTiny);
  EXPECT_EQ(local_id(), "whisper:tiny-test");

  engine_->set_local_asr(true, false, Model::kBase, false);
  // Read without waiting, so the route and the active model must be gone by the time set_local_asr
  // returns.
  auto s = status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.active_model, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(local_id(), "(none)");

  // The download may go on now; past its end, had it gone on.
  halfway->open();
  std::this_thread::sleep_for(1800ms);
  s = status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.active_model, std::nullopt);
  EXPECT_EQ(local_id(), "(none)");
  // Disabling does not forget the installed model, and base was never recorded because its
  // download did not complete.
  EXPECT_EQ(engine_->config().local_asr.installed_model, Model::kTiny);
}

TEST_F(LocalAsrTest, WrongDigestFailsAndRetryPreparesAgain) {
  // Created before the engine starts, so that the failure message cannot be logged before the
  // capture listens.
  zc_test::LogCapture log;
  std::string damaged = whisper_model_bytes();
  // XOR with a nonzero value always changes the byte, for example 0x00 to 0x55, and leaves the
  // length alone. The size still matches, so it takes the digest to find the damage.
  damaged[damaged.size() / 2] ^= 0x55;
  serve(Model::kTiny, 0ms, damaged);
  engine_ = start_local(local_config(Model::kTiny));
  ASSERT_TRUE(wait_state("failed"));

  auto s = status();
  EXPECT_EQ(s.error, "Local transcription model failed verification");
  EXPECT_EQ(s.active_model, std::nullopt);
  EXPECT_FALSE(s.models[0].cached) << "a file that failed its digest was kept";
  EXPECT_EQ(local_id(), "(none)");
  EXPECT_EQ(engine_->config().local_asr.installed_model, std::nullopt);
  EXPECT_EQ(log.count("local ASR preparation failed model=tiny"), 1u) << log.text();

  serve(Model::kTiny, 0ms);
  // The same model is chosen again with the last argument true, which starts a new preparation
  // after the failure.
  engine_->set_local_asr(false, true, Model::kTiny, true);
  ASSERT_TRUE(wait_state("ready"));
  s = status();
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.active_model, Model::kTiny);
  // One request for the damaged file and one for the good one: the failure did not trigger further
  // downloads by itself.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(LocalAsrTest, AModelThatCannotBeRecordedAsInstalledIsNotServed) {
  const auto halfway = std::make_shared<zc_test::Gate>();
  serve_held(Model::kTiny, halfway);
  engine_ = start_local(local_config(Model::kTiny));
  // The download must have begun but not ended: the gate holds it while the obstacle below is put
  // in place, so the later save of the settings is sure to meet it.
  ASSERT_TRUE(eventually([&] { return status().received > 0; }, 30s));  // the model folder is there
  // The settings can no longer be saved: a folder stands where their temporary file goes.
  fs::create_directory(data_dir() / "config.json.tmp");
  halfway->open();
  ASSERT_TRUE(wait_state("failed"));

  const auto s = status();
  EXPECT_NE(s.error, std::nullopt);
  EXPECT_TRUE(s.models[0].cached) << "the download itself should have succeeded";
  EXPECT_EQ(s.active_model, std::nullopt);
  EXPECT_EQ(local_id(), "(none)");
  // The failed save leaves no trace in the running settings either, so memory and disk agree that
  // nothing is installed.
  EXPECT_EQ(engine_->config().local_asr.installed_model, std::nullopt);
}

TEST_F(LocalAsrTest, InstalledModelServesWhileTheChosenOneDownloads) {
  const auto halfway = std::make_shared<zc_test::Gate>();
  serve_held(Model::kSmall, halfway);
  auto config = local_config(Model::kSmall);
  // An earlier run is imitated by two things together: the settings name base as installed, and
  // its file is in the folder before the engine starts.
  config.local_asr.installed_model = Model::kBase;
  place(Model::kBase);
  engine_ = start_local(config);

  ASSERT_TRUE(eventually([&] {
    // Both conditions are tested on one copy of the status, so they held in the same snapshot and
    // not one after the other.
    const auto s = status();
    return s.active_model == Model::kBase && s.state == "downloading";
  }, 30s)) << status().state;
  const auto s = status();
  EXPECT_EQ(s.route, "local");
  EXPECT_EQ(local_id(), "whisper:base-test");

  halfway->open();
  ASSERT_TRUE(wait_state("ready"));
  // Once the download is ready, the chosen model replaces the installed one in the status, the
  // router and the settings.
  EXPECT_EQ(status().active_model, Model::kSmall);
  EXPECT_EQ(local_id(), "whisper:small-test");
  EXPECT_EQ(engine_->config().local_asr.installed_model, Model::kSmall);
}

}  // namespace
}  // namespace zc_engine::testing
