// The Record view tells the truth about the providers and keeps what the user is doing: a running
// recording's card says in words why its transcription failed (a refused key, a service that
// times out or cannot be reached, an address that may not carry a key, no key) and clears it once a
// request works again; a first start with nothing that can transcribe says so above the sources
// until a provider is saved; a name being typed on a card survives the engine's events; the live
// panel follows the running recordings and empties when the last one ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <fstream>

#include "window_fixture.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"
#include "zc_test/silent_peer.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace record_failures_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLine = "The window says what went wrong.";

// The Record view's running cards, in page script.
const std::string kCards = R"(
  const view = document.getElementById('view-record');
  const card = (id) => view.querySelector(`.running-entry[data-id="${id}"]`);
  const failureLine = (id) => card(id)?.querySelector('.request-failure[data-area="asr"]');
)";

// A loopback port that nothing listens on: bound, then let go.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class RecordFailuresPageTest : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_.base_url());
    // A peer that waits past a second has timed out; a failed route is probed again at once.
    c.asr.transport.timeout_secs = 1;
    c.asr.transport.connect_secs = 1;
    c.asr.transport.probe_secs = 1;
    c.asr.transport.archive_retry_secs = 86400;
  }

  std::string start_recording(const std::string& mic) {
    zc_engine::StartOptions options;
    options.source = zc_core::Mic{mic};
    options.summary_mode = zc_core::SummaryMode::kLive;
    options.format = {16000, 16};
    options.auto_stop = zc_core::config::AutoStop{0, 0};
    return engine_->start_session_opts(options).row.id;
  }

  // One stretch of speech with silence on both sides: one chunk for the transcription.
  void speak(const std::string& mic) {
    auto voice = zc_test::speech(kLine, 16000);
    std::vector<float> audio(8000, 0.0f);
    audio.insert(audio.end(), voice.begin(), voice.end());
    audio.resize(audio.size() + 32000, 0.0f);
    capture_->play(mic, audio, 16000);
  }

  // Saves the transcription provider from the page as the Settings panel does.
  void save_provider(const std::string& protocol, const std::string& base_url,
                     const std::optional<std::string>& key) {
    const json settings = {
        {"mode", "custom"},
        {"llm_mode", "service"},
        {"asr",
         {{"provider", "peer"},
          {"protocol", protocol},
          {"base_url", base_url},
          {"model", "script"},
          {"language", ""},
          {"api_key", key ? json(*key) : json()},
          {"without_key", true}}},
        {"llm", {{"provider", ""}, {"base_url", ""}, {"model", ""}, {"api_key", nullptr}}},
    };
    const auto saved = invoke("save_ai_settings", {{"settings", settings}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }

  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }

  zc_test::TranscriptionPeer peer_{{{kLine, 2000}}, zc_test::ScriptOrder::kInTurn};
};

// One way a provider fails: what the settings at start-up point at, the kind the core names
// and the words the card says.
struct FailureCase {
  const char* kind;
  const char* words;
};

class RecordFailureKindsTest : public RecordFailuresPageTest,
                               public ::testing::WithParamInterface<FailureCase> {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    RecordFailuresPageTest::adjust_config(c);
    const std::string kind = GetParam().kind;
    if (kind == "refused_key") {
      peer_.fail_with(401, R"({"error":"invalid key"})");
    } else if (kind == "timed_out") {
      silent_.start();
      c.asr.base_url = silent_.base_url();
    } else if (kind == "unreachable") {
      c.asr.base_url = "http://127.0.0.1:" + std::to_string(closed_port());
    } else if (kind == "address_refused") {
      // Refused before anything is sent (the address never resolves either). The Settings
      // refuse to save it; a settings file written by hand or by an older version has it.
      c.asr.protocol = "openai";
      c.asr.base_url = "http://transcribe.invalid/v1/audio/transcriptions";
      c.asr.api_key_env.clear();
      c.asr.api_key = "sk-test";
    } else if (kind == "no_key") {
      // An own provider that needs a key and has none.
      c.asr.protocol = "openai";
      c.asr.base_url = "https://transcribe.invalid/v1/audio/transcriptions";
      c.asr.api_key_env.clear();
      c.asr.api_key.clear();
    }
  }

  zc_test::SilentPeer silent_;
};

TEST_P(RecordFailureKindsTest, TheCardSaysTheFailureInWordsUntilARequestWorks) {
  const FailureCase& c = GetParam();
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  const auto id = start_recording("desk-mic");
  // The page stamps the core's failure note and the moment the card's line appears.
  page(kCards + R"(
    window.__failedAt = null; window.__shownAt = null; window.__failure = null;
    ipc.listen('engine', (e) => {
      if (e.type === 'status' && typeof e.detail === 'string' && e.detail.startsWith('asr_unavailable: ')) {
        window.__failedAt = performance.now(); window.__failure = e;
      }
    });
    new MutationObserver(() => {
      if (window.__shownAt === null && failureLine(')" +
       id + R"(')) window.__shownAt = performance.now();
    }).observe(view, { childList: true, subtree: true });
    return 'ok';)");
  ASSERT_TRUE(page_until(kCards + "return String(Boolean(card('" + id + "')));"));
  await_microphone_capture("desk-mic");
  speak("desk-mic");

  ASSERT_TRUE(page_until("return String(window.__failedAt !== null);", 60s));
  ASSERT_TRUE(page_until(kCards + "return String(Boolean(failureLine('" + id + "')));", 2s))
      << page("return JSON.stringify(window.__failure);");
  EXPECT_EQ(page("return window.__failure.failure;"), c.kind)
      << page("return window.__failure.detail;");
  const auto line = element_text("document.querySelector('.running-entry[data-id=\"" + id +
                                 "\"] .request-failure[data-area=\"asr\"]')");
  EXPECT_NE(line.find("Transcription failed."), std::string::npos) << line;
  EXPECT_NE(line.find(c.words), std::string::npos) << line;
  EXPECT_LT(std::stod(page("return String(window.__shownAt - window.__failedAt);")), 2000.0);
  EXPECT_EQ(page(kCards + "return failureLine('" + id + "').querySelector('button').textContent;"),
            "Open Settings");
  snapshot(std::string("record-failure-") + c.kind + ".png");

  // Mended in Settings: the next request works, and the line goes.
  peer_.fail_with(std::nullopt);
  save_provider("local", peer_.base_url(), std::nullopt);
  speak("desk-mic");
  ASSERT_TRUE(page_until(kCards + "return String(!failureLine('" + id + "'));", 60s));
  EXPECT_GE(peer_.answered(), 1u);

  // A failure again: its button opens the providers' panel.
  peer_.fail_with(401);
  speak("desk-mic");
  ASSERT_TRUE(page_until(kCards + "return String(Boolean(failureLine('" + id + "')));", 60s));
  page(kCards + "failureLine('" + id + "').querySelector('button').click(); return 'ok';");
  EXPECT_TRUE(
      page_until("return String(!document.getElementById('view-settings').hidden && "
                 "!document.getElementById('settings-ai').hidden);"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordFailureKindsTest,
    ::testing::Values(FailureCase{"refused_key", "The provider refused the API key."},
                      FailureCase{"timed_out", "The provider did not answer in time."},
                      FailureCase{"unreachable", "The provider could not be reached."},
                      FailureCase{"address_refused", "https://"},
                      FailureCase{"no_key", "No API key is set for the provider."}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(RecordFailuresPageTest, ANameBeingTypedSurvivesFiftyEngineEvents) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  const auto id = start_recording("desk-mic");
  const std::string input =
      "document.querySelector('.running-entry[data-id=\"" + id + "\"] .rename-input')";
  ASSERT_TRUE(page_until("return String(Boolean(" + input + "));"));
  page(kCards + "card('" + id +
       "').__marked = true; window.__seen = 0;"
       "ipc.listen('engine', (e) => { if (e.session_id === '" +
       id +
       "') window.__seen += 1; });"
       "return 'ok';");
  type_into(input, "Weekly sync");
  page(input + ".setSelectionRange(6, 6); return 'ok';");

  // Status changes, failure notes and their clearing: each redraws some part of the card.
  const int before = std::stoi(page("return String(window.__seen);"));
  for (int i = 0; i < 50; ++i) {
    switch (i % 5) {
      case 0:
        engine_->note(id, "asr_unavailable: peer timed out", "timed_out");
        break;
      case 1:
        engine_->note(id, "asr_ok");
        break;
      case 2:
        engine_->note(id, "model_error: the model did not answer within 1 s", "timed_out");
        break;
      case 3:
        engine_->note(id, "model_ok");
        break;
      default:
        engine_->emit(zc_core::events::Status{id, "capturing", std::nullopt});
        break;
    }
  }
  ASSERT_TRUE(page_until("return String(window.__seen >= " + std::to_string(before + 50) + ");"));
  // The card's own deferred reads (the list read again after a status) have had their turn once
  // the list answers again.
  invoke("list_sessions");
  EXPECT_EQ(page("return " + input + ".value;"), "Weekly sync");
  EXPECT_EQ(page("return String(document.activeElement === " + input + ");"), "true");
  EXPECT_EQ(page("return String(" + input + ".selectionStart) + ',' + String(" + input +
                 ".selectionEnd);"),
            "6,6");
  EXPECT_EQ(page(kCards + "return String(card('" + id + "').__marked === true);"), "true");
  // Typing goes on where the caret stands.
  type_text("ly");
  EXPECT_TRUE(page_until("return String(" + input + ".value === 'Weeklyly sync');"));
  EXPECT_EQ(page("return " + input + ".maxLength;"), "80");
}

TEST_F(RecordFailuresPageTest, TheLivePanelFollowsTheRunningRecordingsAndEmptiesAfterTheLast) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  capture_->add_microphone({"room-mic", "Room microphone", false, std::nullopt});
  start_desktop();
  const auto first = start_recording("desk-mic");
  ASSERT_EQ(invoke("rename_session", {{"id", first}, {"name", "first try"}}),
            json({{"ok", nullptr}}));
  const auto second = start_recording("room-mic");
  ASSERT_EQ(invoke("rename_session", {{"id", second}, {"name", "second try"}}),
            json({{"ok", nullptr}}));
  page("document.querySelector('#view-record .panel-head button').click(); return 'ok';");
  const std::string panel = "document.querySelector('#view-record .live-panel')";
  const std::string title = panel + ".querySelector('h3').textContent";
  ASSERT_TRUE(page_until(kCards + "return String(Boolean(card('" + first + "')) && Boolean(card('" +
                         second + "')));"));
  page(kCards + "card('" + first + "').querySelector('button.link').click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + title + " === 'Live transcript: first try');"));

  // The shown recording ends: the panel moves to the one still running.
  ASSERT_EQ(invoke("stop_session", {{"id", first}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(page_until("return String(" + title + " === 'Live transcript: second try');"));
  // Its card is among the finished, its name and status apart.
  ASSERT_TRUE(page_until(
      "const f = document.querySelector('#view-record .finished-entry[data-id=\"" + first +
      "\"]');"
      "return String(Boolean(f) && f.querySelector('.entry-head').textContent === 'first try · "
      "Finished');"));
  snapshot("record-live-follows.png");

  ASSERT_EQ(invoke("stop_session", {{"id", second}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(page_until("return String(" + panel + ".hidden && " + panel +
                         ".querySelector('.transcript').childElementCount === 0 && " + title +
                         " === 'Live transcript');"));
}

// An application's row shows the icon of its desktop entry, and its whole name on hover however
// narrow the row is.
TEST_F(RecordFailuresPageTest, ApplicationRowsShowTheirIconAndWholeName) {
  const auto png = dir_.path() / "player.png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  ASSERT_NE(pixbuf, nullptr);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  const auto entry = dir_.path() / "player.desktop";
  std::ofstream(entry)
      << "[Desktop Entry]\nType=Application\nName=Player\nExec=harkwell-test-player-nowhere\nIcon="
      << png.string() << "\n";
  const std::string name =
      "Player with a name far too long for the row it stands in, so that it has to be cut";
  capture_->add_app({"player.app", std::nullopt, name, entry.string(), {}, {}, true, false});
  start_desktop();
  const std::string row =
      "[...document.querySelectorAll('#view-record .sources li')].find((li) => "
      "li.querySelector('.name')?.textContent === " +
      json(name).dump() + ")";
  ASSERT_TRUE(page_until("const img = " + row +
                         "?.querySelector('img.icon');"
                         "return String(Boolean(img) && img.src.startsWith('blob:') && img.complete"
                         " && img.naturalWidth > 0);"))
      << page("const img = " + row +
              "?.querySelector('img.icon');"
              "return img ? `${img.src} ${img.title} ${img.className}` : 'no row';");
  EXPECT_EQ(page("return " + row + ".querySelector('.name').title;"), name);
  snapshot("record-sources.png");
}

// Nothing can transcribe at first (the Harkwell service without a sign-in): the view says so
// above the sources and still records; the notice goes once the user's own provider is saved.
class FirstStartPageTest : public WindowTest {
 protected:
  void snapshot_first_start() {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / "record-first-start.png"));
    }
  }
  zc_test::TranscriptionPeer peer_{{{kLine, 2000}}, zc_test::ScriptOrder::kInTurn};
};

TEST_F(FirstStartPageTest, TheNoticeStandsUntilAProviderIsSaved) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  const std::string notice = "document.querySelector('#view-record .provider-notice')";
  ASSERT_TRUE(page_until("return String(Boolean(" + notice + ") && !" + notice + ".hidden);"));
  const auto words = element_text(notice);
  EXPECT_NE(words.find("Nothing can transcribe yet"), std::string::npos) << words;
  EXPECT_NE(words.find("Open Settings"), std::string::npos) << words;
  snapshot_first_start();

  // A recording starts all the same.
  const auto started = invoke("start_mic_session", {{"deviceId", "desk-mic"}, {"mode", "off"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // The button leads to Settings; a provider saved there, the Record view has no notice.
  page(notice + ".querySelector('button').click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!document.getElementById('view-settings').hidden);"));
  const json settings = {
      {"mode", "custom"},
      {"llm_mode", "service"},
      {"asr",
       {{"provider", "peer"},
        {"protocol", "local"},
        {"base_url", peer_.base_url()},
        {"model", "script"},
        {"language", ""},
        {"api_key", nullptr}}},
      {"llm", {{"provider", ""}, {"base_url", ""}, {"model", ""}, {"api_key", nullptr}}},
  };
  const auto saved = invoke("save_ai_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  page("document.querySelector('#nav button[data-view=\"record\"]').click(); return 'ok';");
  EXPECT_TRUE(page_until("return String(" + notice + ".hidden);"));
}

}  // namespace record_failures_page_test
}  // namespace harkwell_desktop::window_testing
