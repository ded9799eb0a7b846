// The speaker model through the page: its status with voiceprints off and before any
// preparation, the update check against a loopback listing and mirror, and the switch, refused
// while a recording runs and done once none does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_speaker/sha256.hpp"
#include "zc_test/http_server.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;
using zc_engine::speakers::updates::VoiceModelUpdate;

constexpr const char* kModelListing = "/v1/voice-models/current";

// The default model as the update check sees it: only its id counts there.
class DefaultModelStandIn final : public zc_speaker::Embedder {
 public:
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float>) const override { return {1.0f}; }

 private:
  std::string id_ = "campplus-zh-en-advanced";
};

std::string voice_model_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Voiceprints start switched off, so that no preparation runs and the tests decide what is
// loaded; the product service is the loopback one.
class VoiceModelPage : public WindowTest {
 protected:
  VoiceModelPage()
      : model_(voice_model_file_bytes(std::filesystem::path(ZC_SPEAKER_MODELS_DIR) /
                                      "voice-mini.onnx")) {
    service_.start();
  }
  void adjust_config(zc_core::config::Config& c) override {
    c.voiceprints.enabled = false;
    c.service.local_url = service_.base_url();
  }
  void voiceprints_on() {
    engine_->update_config([](zc_core::config::Config& c) { c.voiceprints.enabled = true; });
  }
  // The newer stand-in model, offered by the listing and served by the mirror.
  VoiceModelUpdate offer() {
    zc_speaker::model::Sha256 sha;
    sha.update(model_);
    VoiceModelUpdate u{"campplus-mini", 2, model_.size(), {service_.url("/mini.onnx")},
                       sha.hex_digest(), "0.1.0"};
    service_.on("GET", kModelListing,
                zc_test::Reply::json(200, zc_engine::speakers::updates::write_manifest(u)));
    service_.on("GET", "/mini.onnx", zc_test::Reply::text(200, model_, "application/octet-stream"));
    return u;
  }
  std::size_t listing_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == kModelListing;
    return n;
  }

  const std::string model_;
  zc_test::HttpServer service_;
};

TEST_F(VoiceModelPage, StatusIsOffWhileSwitchedOffAndMissingBeforeAnyPreparation) {
  start_desktop();
  EXPECT_EQ(invoke("voice_model_status"),
            json::parse(R"({"ok":{"state":"off","error":null,
                            "model":"campplus-zh-en-advanced","bytes":28281165}})"));
  // The page reads the record's keys in their declared order.
  EXPECT_EQ(page("return JSON.stringify(await ipc.invoke('voice_model_status'));"),
            R"({"state":"off","error":null,"model":"campplus-zh-en-advanced","bytes":28281165})");
  EXPECT_EQ(invoke("pending_voice_model_update"), json({{"ok", nullptr}}));
  // Switched off, the check neither asks the service nor finds anything.
  EXPECT_EQ(invoke("check_voice_model_update"), json({{"ok", nullptr}}));
  EXPECT_EQ(listing_requests(), 0u);
  // The settings' section shows the same.
  EXPECT_TRUE(page_until(
      "const el = document.querySelector('[data-voice-model=status]');"
      "return String(el !== null && el.textContent.startsWith('Voiceprints are switched off'))"));

  voiceprints_on();
  EXPECT_EQ(invoke("voice_model_status"),
            json::parse(R"({"ok":{"state":"missing","error":null,
                            "model":"campplus-zh-en-advanced","bytes":28281165}})"));
}

TEST_F(VoiceModelPage, OneListingRequestForTwoChecksAndTheSwitchWaitsForRecordingsToEnd) {
  const auto update = offer();
  capture_->add_microphone({"mic.model", "Desk microphone", true, std::nullopt});
  start_desktop();
  voiceprints_on();
  engine_->set_embedder(std::make_shared<DefaultModelStandIn>());

  const json pending = {{"bytes", update.bytes}, {"id", "campplus-mini"}, {"version", 2}};
  EXPECT_EQ(invoke("check_voice_model_update"), json({{"ok", pending}}));
  EXPECT_EQ(invoke("check_voice_model_update"), json({{"ok", pending}}));
  EXPECT_EQ(listing_requests(), 1u);
  EXPECT_EQ(invoke("pending_voice_model_update"), json({{"ok", pending}}));
  // The page sees exactly three keys, in this order.
  EXPECT_EQ(page("return JSON.stringify(await ipc.invoke('pending_voice_model_update'));"),
            R"({"bytes":)" + std::to_string(update.bytes) +
                R"(,"id":"campplus-mini","version":2})");

  const auto started = invoke("start_mic_session", {{"deviceId", "mic.model"}, {"mode", "off"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["session"].value("id", "");
  EXPECT_EQ(invoke("apply_voice_model_update"),
            json({{"error", "Finish active recordings before switching voice models"}}));
  EXPECT_EQ(invoke("pending_voice_model_update"), json({{"ok", pending}}));
  EXPECT_EQ(invoke("voice_model_status")["ok"]["model"], "campplus-zh-en-advanced");

  engine_->stop_session(id, "user");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (engine_->is_active(id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording did not end";
    std::this_thread::sleep_for(10ms);
  }
  // The switch from the settings' section: its button shows once the section saw the update.
  page("const pane = document.querySelector('[data-voice-model=status]').parentElement;"
       "const [check, apply] = pane.querySelectorAll('button');"
       "check.click();"
       "while (apply.hidden || apply.disabled) await new Promise((r) => setTimeout(r, 20));"
       "apply.click();"
       "return 'clicked';");
  EXPECT_TRUE(page_until(
      "return String(document.querySelector('[data-voice-model=status]').textContent"
      ".startsWith('Ready · campplus-mini'))"));
  const json ready = {{"state", "ready"}, {"error", nullptr}, {"model", "campplus-mini"},
                      {"bytes", update.bytes}};
  EXPECT_EQ(invoke("pending_voice_model_update"), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("voice_model_status"), json({{"ok", ready}}));
  EXPECT_EQ(invoke("apply_voice_model_update"), json({{"error", "No prepared voice model update"}}));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
