// An opened recording saying why things fail, as a user reads it: a summary the model refused
// says so in words with the way to Settings, and goes once a summary is written; a recording
// without speakers says that the speaker model could not be fetched, leads to the Speaker model
// panel, and the panel fetches it again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "stored_recording.hpp"
#include "zc_speaker/model.hpp"
#include "zc_test/http_server.hpp"

namespace harkwell_desktop::window_testing {
namespace recording_failure_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// gives an empty string, not an error.
std::string model_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The engine answers with the scripted model; its speaker model comes from a loopback mirror
// that fails until `serve_model` is set.
class RecordingFailurePage : public ModelWindowTest {
 protected:
  // The handler is registered and the mirror started here, before start() puts the mirror's URL
  // into the engine's options. The handler captures this, so it reads the fixture's own members at
  // each request.
  RecordingFailurePage()
      : model_file_(fs::path(ZC_SPEAKER_MODELS_DIR) / "voice-mini.onnx"),
        model_(model_bytes(model_file_)) {
    mirror_.on("GET", "/voice.onnx", [this](const zc_test::RecordedRequest&) {
      // Read anew for each request, so setting the flag in mid-test changes the next answer
      // without registering another handler.
      if (!serve_model_->load()) return zc_test::Reply::text(404, "not here");
      return zc_test::Reply::text(200, model_, "application/octet-stream");
    });
    mirror_.start();
  }

  // Starts the desktop with a factory of its own for the engine. The factory keeps the engine it
  // makes in engine_, so a test can write recordings straight into the engine that the page talks
  // to. Call it before anything that uses engine_ or the page.
  void start() {
    main::DesktopOptions options;
    options.start_engine = [this](boost::asio::any_io_executor executor, const fs::path& dir,
                                  zc_core::config::Config config,
                                  std::optional<zc_engine::AccountAsr> managed) {
      config.service.env = "local";
      config.service.local_url = "";
      config.local_asr.online = false;
      config.output_lang = "en";
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      // Digest and size are computed from the same file whose bytes the mirror serves, so another
      // model file needs no constant changed here.
      engine_options.speaker_model = zc_speaker::model::ModelSpec{
          "test-voice", "voice.onnx", mirror_.url("/voice.onnx"),
          zc_speaker::model::sha256_file(model_file_), static_cast<std::uint64_t>(model_.size())};
      engine_ =
          zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config), nullptr,
                                              fake_, std::move(managed), std::move(engine_options));
      return engine_;
    };
    start_desktop(std::move(options));
  }

  // The first script answers 'false' until the row is in the list, and clicks it only on the pass
  // that answers 'true'. It takes the first row with that exact name, so names within a test
  // should differ. A failed ASSERT leaves only this helper; the calling test goes on.
  void open_in_page(const std::string& name) {
    show_recordings();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.textContent === " +
        json(name).dump() +
        ");"
        "if (!b) return 'false'; b.click(); return 'true';"));
    ASSERT_TRUE(page_until(
        "return String(document.querySelector('#view-recordings .detail h2')?.textContent === " +
        json(name).dump() + ");"));
  }
  // Clicks the visible button labelled `label` inside `scope`.
  void click_in(const std::string& scope, const std::string& label) {
    // Both strings go through json().dump(), which quotes them as script literals. " button" is
    // appended to the scope as text, so pass a single selector: "#a, #b" would become "#a, #b
    // button", which picks #a itself and only the buttons of #b. The label must match the button's
    // whole text.
    ASSERT_TRUE(page_until("const b = [...document.querySelectorAll(" +
                           json(scope + " button").dump() +
                           ")]"
                           ".find((x) => x.textContent === " +
                           json(label).dump() +
                           " && x.offsetParent !== null);"
                           "if (!b) return 'false'; b.click(); return 'true';"))
        << "no visible button " << label << " in " << scope;
  }
  // The Settings panel shown now, by its id.
  std::string shown_panel() {
    // The view is checked as well as the panel, because a panel can be unhidden inside a hidden
    // view. The result is empty when Settings is not shown.
    return page(
        "const v = document.querySelector('#view-settings');"
        "const p = [...document.querySelectorAll('#view-settings [role=tabpanel]')]"
        ".find((x) => !x.hidden);"
        "return v && !v.hidden && p ? p.dataset.panel : '';");
  }
  // Does nothing unless the environment variable names a folder. A picture that fails is reported
  // without ending the test.
  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }

  // Declaration order matters: model_ is read from model_file_, and mirror_ comes last so that it
  // is destroyed before the bytes and the flag its handler uses.
  const fs::path model_file_;
  const std::string model_;
  // Atomic because the test sets it while the mirror may be answering a request.
  std::shared_ptr<std::atomic<bool>> serve_model_ = std::make_shared<std::atomic<bool>>(false);
  zc_test::HttpServer mirror_;
};

TEST_F(RecordingFailurePage, ARefusedSummarySaysWhyLeadsToSettingsAndGoesAfterASummary) {
  start();
  stored_recording(*engine_, "Budget review", 2, {16000, 16}, {{0, "The budget is forty dollars"}});
  open_in_page("Budget review");
  // A script expression, not a selector; it is pasted into the scripts below.
  const std::string box = "document.querySelector('#view-recordings .recording-failure')";

  // Set before the click, so that the summary request meets it. The exact comparison below also
  // shows that the provider's raw text is not what the user reads.
  fake_->fail("acme HTTP 401 Unauthorized: Incorrect API key provided");
  click_in("#view-recordings .recording-actions", "Generate summary");
  ASSERT_TRUE(page_until("return String(!" + box + ".hidden);")) << element_text(box);
  // Only the span is read, since the box also holds the Open Settings button, whose label would be
  // part of the box's text.
  EXPECT_EQ(page("return " + box + ".querySelector('span').textContent;"),
            "Summaries failed: The provider refused the API key. Check the key, or enter a new "
            "one, in Settings.");
  snapshot("recording-failure-refused-key.png");

  click_in("#view-recordings .recording-failure", "Open Settings");
  // A panel not yet on the page gives undefined, which is not false, so the wait goes on until it
  // exists and is shown.
  ASSERT_TRUE(
      page_until("return String(document.querySelector('#view-settings [role=tabpanel]"
                 "[data-panel=ai]')?.hidden === false);"));
  EXPECT_EQ(shown_panel(), "ai");

  // A summary written afterwards takes the warning away.
  open_in_page("Budget review");
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"Forty dollars."})"));
  click_in("#view-recordings .recording-actions", "Generate summary");
  ASSERT_TRUE(
      page_until("return String(document.querySelector('#view-recordings .recording-actions .note')"
                 "?.textContent === 'Summary written.');"));
  // Read once, without waiting: the warning has to be gone by the time the note says the summary
  // is written.
  EXPECT_EQ(page("return String(" + box + ".hidden);"), "true");
}

TEST_F(RecordingFailurePage, SpeakersSayTheModelCouldNotBeFetchedAndSettingsFetchesIt) {
  start();
  // The engine asks for the model by itself after starting. Waiting for that request ties the
  // failure shown later to the mirror's 404.
  ASSERT_TRUE(mirror_.wait_for_requests(1, std::chrono::seconds(20)));
  stored_recording(*engine_, "Quiet call", 2, {16000, 16}, {{0, "Hello there"}});
  open_in_page("Quiet call");
  page(
      "[...document.querySelectorAll('#view-recordings .tab')]"
      ".find((b) => b.textContent === 'Speakers').click(); return 'ok';");

  // The failure as the model's state gives it, once its preparation has given up.
  const std::string words =
      "document.querySelector('#view-recordings .panel-speakers "
      ".no-speakers .empty')";
  // Only the fixed beginning is awaited; the reason in brackets is compared below with the
  // engine's own. The fallback to false covers a panel that is not drawn yet.
  ASSERT_TRUE(page_until("return String(" + words +
                         "?.textContent.startsWith('Speakers are not told apart: the speaker "
                         "model could not be prepared (') ?? false);"))
      << element_text(words);
  const auto status = invoke("voice_model_status")["ok"];
  ASSERT_EQ(status["state"], "failed") << status.dump();
  EXPECT_EQ(element_text(words),
            "Speakers are not told apart: the speaker model could not be prepared (" +
                status["error"].get<std::string>() + ").");
  snapshot("speakers-no-model.png");

  click_in("#view-recordings .no-speakers", "Get the speaker model in Settings");
  ASSERT_TRUE(
      page_until("return String(document.querySelector('#view-settings [role=tabpanel]"
                 "[data-panel=speaker-model]')?.hidden === false);"));
  EXPECT_EQ(shown_panel(), "speaker-model");

  // The mirror answers now: the panel fetches the model again and says when it is ready.
  serve_model_->store(true);
  // Counted before the click. With 3 requests so far the wait is for a 4th, which the button must
  // cause; counted afterwards, the new request might already be included and the wait would run
  // out.
  const std::size_t asked = mirror_.request_count();
  click_in("#view-settings [data-panel=speaker-model]", "Download the speaker model again");
  ASSERT_TRUE(mirror_.wait_for_requests(asked + 1, std::chrono::seconds(20)));
  const std::string state = "document.querySelector('[data-voice-model=status]')";
  ASSERT_TRUE(page_until("return String(" + state + ".textContent.startsWith('Ready'));", 60s))
      << element_text(state);
  snapshot("speaker-model-fetched.png");
  // The button must still exist and be hidden: if it were missing, the script would return
  // "undefined" and the check would fail.
  EXPECT_EQ(page("return String([...document.querySelectorAll('#view-settings "
                 "[data-panel=speaker-model] button')].find((b) => b.textContent.startsWith("
                 "'Download the speaker model'))?.hidden);"),
            "true");
}

}  // namespace recording_failure_page_test
}  // namespace harkwell_desktop::window_testing
