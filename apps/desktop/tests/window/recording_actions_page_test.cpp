// The recording actions a user reaches from the cards and the Recordings view: the summary mode of
// a running recording switched on its card, a failed part of the transcript retried against a
// loopback service that fails until the test lets it answer, a recording's markers played from,
// the list's previews read only for the rows in view, and whether voice samples were kept.
#include <cstdlib>
#include <set>

#include "stored_recording.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_store/voices.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace recording_actions_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLine = "The launch moves to the first week of June.";

class RecordingActionsPageTest : public ModelWindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_.base_url());
    // Only the user's Retry may try a failed part again while the test runs.
    c.asr.transport.archive_retry_secs = 86400;
  }

  // Opens the recording named `name` in the Recordings view.
  void open_in_page(const std::string& name) {
    show_recordings();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.textContent === " + json(name).dump() + ");"
        "if (!b) return 'false'; b.click(); return 'true';"));
    ASSERT_TRUE(page_until(
        "return String(document.querySelector('#view-recordings .detail h2')?.textContent === " +
        json(name).dump() + ");"));
  }

  // Clicks the visible button labelled `label` inside the element `scope` picks.
  void click_in(const std::string& scope, const std::string& label) {
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll(" + json(scope + " button").dump() + ")]"
        ".find((x) => x.textContent === " + json(label).dump() + " && x.offsetParent !== null);"
        "if (!b) return 'false'; b.click(); return 'true';"))
        << "no visible button " << label << " in " << scope;
  }

  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }

  static constexpr const char* kRepair = "#view-recordings .transcription-repair";
  zc_test::TranscriptionPeer peer_{{{kLine, 3000}}, zc_test::ScriptOrder::kInTurn};
};

TEST_F(RecordingActionsPageTest, TheCardOfARunningRecordingSwitchesItsSummaryMode) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_with_model();
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"desk-mic"};
  options.summary_mode = zc_core::SummaryMode::kLive;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto id = engine_->start_session_opts(options).row.id;

  // The switch on the card named `name`, and choosing a mode in it as a user does (the value
  // changes, then the change event).
  const auto select = [](const std::string& name) {
    return "[...document.querySelectorAll('#view-record .running-entry')].find((li) => "
           "li.querySelector('.link')?.textContent === " + json(name).dump() +
           ")?.querySelector('select.mode-select')";
  };
  const auto choose = [&](const std::string& name, const std::string& mode) {
    page("const s = " + select(name) + "; s.value = " + json(mode).dump() + ";"
         "s.dispatchEvent(new Event('change')); return 'ok';");
  };
  const auto shows = [&](const std::string& name, const std::string& mode) {
    return page_until("const s = " + select(name) + "; return String(s?.value === " +
                      json(mode).dump() + " && !s.disabled);");
  };
  const std::string mic = "Desk microphone";
  ASSERT_TRUE(shows(mic, "live"));
  snapshot("record-card-mode.png");
  choose(mic, "after");
  ASSERT_TRUE(shows(mic, "after"));
  EXPECT_EQ(engine_->store()->session(id)->summary_mode, "after");
  const auto rows = invoke("list_sessions")["ok"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["summary_mode"], "after");
  EXPECT_EQ(element_text("document.querySelector('#view-record .running-entry .mode .error')"), "");

  // Back to live, then off, each read back from the store.
  for (const std::string mode : {"live", "off"}) {
    choose(mic, mode);
    ASSERT_TRUE(shows(mic, mode));
    EXPECT_EQ(engine_->store()->session(id)->summary_mode, mode);
  }

  // A recording whose queue is full cannot take the switch now: the card says why beside it and
  // keeps showing the mode the recording runs in.
  namespace session = zc_engine::session;
  const auto busy = stored_recording(*engine_, "Busy", 0, {16000, 16}, {});
  engine_->store()->set_status(busy, "capturing", std::nullopt);
  session::SessionSpec spec;
  spec.id = busy;
  spec.folder = dir_.path() / "busy";
  spec.capture_kind = session::CaptureKind::mic;
  spec.format = {16000, 16};
  auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(1);
  auto handle = std::make_shared<session::SessionHandle>(spec, std::move(tx));
  handle->offer(session::msg::Status{"capturing", std::nullopt});  // the queue is full
  engine_->register_session(handle);
  // Its status makes the view read the list again, which draws every card anew from the rows.
  engine_->emit(zc_core::events::Status{busy, "capturing", std::nullopt});
  ASSERT_TRUE(shows("Busy", "off"));
  EXPECT_TRUE(shows(mic, "off"));
  choose("Busy", "live");
  const std::string error = select("Busy") + ".closest('.mode').querySelector('.error')";
  ASSERT_TRUE(page_until("return String(" + error + ".textContent.startsWith('session busy') && !" +
                         error + ".hidden);"))
      << element_text(error);
  EXPECT_TRUE(shows("Busy", "off"));
  EXPECT_EQ(engine_->store()->session(busy)->summary_mode, "off");  // the refusal changed nothing
  snapshot("record-card-mode-refused.png");
  engine_->forget(busy);
  engine_->stop_session(id, "user");
}

// The service is out: Retry says so in words; once it answers, Retry brings the text onto the page
// and the warning goes.
TEST_F(RecordingActionsPageTest, RetryOfAFailedPartSaysTheFailureThenShowsTheText) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Launch call", 3, {16000, 16}, {});
  engine_->store()->add_asr_failure(id, 0, 3000, "backfill", "HTTP 503");
  // Without audio nothing can be transcribed anew.
  const auto silent = stored_recording(*engine_, "Empty call", 0, {16000, 16}, {});
  engine_->store()->add_asr_failure(silent, 0, 2000, "backfill", "HTTP 503");
  peer_.fail_with(503);

  open_in_page("Launch call");
  const std::string trouble = std::string(kRepair) + " .warning";
  ASSERT_TRUE(page_until("return String(document.querySelector('" + trouble + "')?.textContent === "
                         "'1 part of this recording (0:03) could not be transcribed.');"))
      << element_text("document.querySelector('" + trouble + "')");

  click_in(kRepair, "Retry");
  const std::string error = "document.querySelector('" + std::string(kRepair) + " .error')";
  // The service's own words, without the colon its empty body left.
  ASSERT_TRUE(page_until("return String(" + error + ".textContent === "
                         "'Transcription failed: ASR upstream HTTP 503' && !" + error + ".hidden);", 60s))
      << element_text(error);
  EXPECT_TRUE(engine_->transcript(id).empty());
  // The list, read again for the failed part's counts, keeps both previews.
  ASSERT_TRUE(page_until(
      "const shown = [...document.querySelectorAll('#view-recordings .recording-list li .preview')]"
      ".filter((p) => !p.hidden).map((p) => p.textContent);"
      "return String(shown.length === 2 && shown.every((t) => t === 'No transcript yet.'));"))
      << page("return [...document.querySelectorAll('#view-recordings .recording-list li .preview')]"
              ".map((p) => `${p.hidden}:${p.textContent}`);");
  snapshot("recording-retry-failed.png");
  // Opened again later, the part still waits and the warning names the reason.
  open_in_page("Empty call");
  open_in_page("Launch call");
  ASSERT_TRUE(page_until("return String(document.querySelector('" + trouble + "').textContent === "
                         "'1 part of this recording (0:03) could not be transcribed. "
                         "Last error: ASR upstream HTTP 503');"))
      << element_text("document.querySelector('" + trouble + "')");
  EXPECT_EQ(element_text(error), "");

  peer_.fail_with(std::nullopt);
  click_in(kRepair, "Retry");
  ASSERT_TRUE(page_until(
      "return String([...document.querySelectorAll('#view-recordings .panel-transcript .segment .text')]"
      ".some((s) => s.textContent.includes(" + json(kLine).dump() + ")));", 60s));
  const std::string progress = "document.querySelector('" + std::string(kRepair) + " .note')";
  ASSERT_TRUE(page_until("return String(" + progress + ".textContent === 'Transcription finished.');"))
      << element_text(progress);
  ASSERT_TRUE(page_until("return String(document.querySelector('" + trouble + "').hidden);"));
  EXPECT_EQ(element_text(error), "");
  ASSERT_EQ(engine_->transcript(id).size(), 1u);
  EXPECT_EQ(engine_->transcript(id)[0].text, kLine);
  // The list's preview was read before the text came back; it is read again.
  ASSERT_TRUE(page_until(
      "const li = [...document.querySelectorAll('#view-recordings .recording-list li')]"
      ".find((x) => x.querySelector('.name')?.textContent === 'Launch call');"
      "return String(li?.querySelector('.preview')?.textContent === " + json(kLine).dump() + ");"));

  // Transcribing anew is asked once more before the transcript goes; a recording without audio
  // refuses in words beside the buttons.
  open_in_page("Empty call");
  click_in(kRepair, "Transcribe again");
  click_in(kRepair, "Replace the transcript?");
  ASSERT_TRUE(page_until("return String(" + error + ".textContent === 'This recording has no audio');"))
      << element_text(error);
  EXPECT_EQ(element_text(progress), "");
}

TEST_F(RecordingActionsPageTest, MarkersPlayFromTheirTimeAndVoiceSamplesAreTold) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Planning", 12, {16000, 16},
                                   {{0, "We plan the quarter"}, {4000, "Marketing goes first"}});
  engine_->store()->add_marker(id, 7000, std::nullopt);
  engine_->store()->add_marker(id, 2000, "Budget");
  const std::vector<float> vector = {1, 0, 0};
  engine_->store()->add_enrollment(std::string("Alice"), std::nullopt, "pitch-model", vector,
                                   {zc_core::new_id(), "", id, 0, 2000, false}, false);
  stored_recording(*engine_, "Quiet", 0, {16000, 16}, {});

  open_in_page("Planning");
  const std::string markers =
      "[...document.querySelectorAll('#view-recordings .marker-list .play-marker')]"
      ".map((b) => b.textContent)";
  ASSERT_TRUE(page_until("return String(" + markers + ".length === 2);"));
  // In their order in time, the unlabelled one by its place.
  EXPECT_EQ(json::parse(page("return " + markers + ";")), json({"0:02Budget", "0:07Marker 2"}));
  const std::string samples = "document.querySelector('#view-recordings .voice-samples')";
  ASSERT_TRUE(page_until("return String(" + samples + ".textContent !== '');"));
  EXPECT_EQ(element_text(samples),
            "Voice samples from this recording are kept in Voices; deleting the recording keeps them.");

  // A marker plays the recording from its time.
  page("[...document.querySelectorAll('#view-recordings .play-marker')][1].click(); return 'ok';");
  ASSERT_TRUE(page_until(
      "const a = document.querySelector('#view-recordings audio.player');"
      "return String(Boolean(a) && !a.hidden && a.readyState >= 1 && a.currentTime >= 7 && "
      "document.querySelector('#view-recordings .player-label').textContent === 'Recording');",
      // The first media element of a fresh home folder makes the media stack scan its plugins.
      60s));
  snapshot("recording-markers.png");
  // Another marker moves the same audio (paused here, so that it stays where it was put),
  // without loading it again.
  page("const a = document.querySelector('#view-recordings audio.player'); a.pause();"
       "window.__src = a.src;"
       "document.querySelector('#view-recordings .play-marker').click(); return 'ok';");
  ASSERT_TRUE(page_until(
      "const a = document.querySelector('#view-recordings audio.player');"
      "return String(Math.abs(a.currentTime - 2) < 0.01 && a.src === window.__src);"));

  open_in_page("Quiet");
  ASSERT_TRUE(page_until(
      "return String(document.querySelector('#view-recordings .markers')?.textContent === 'No markers');"));
  ASSERT_TRUE(page_until("return String(" + samples + ".textContent === "
                         "'No voice samples were kept for this recording.');"));
}

// Previews are read for the rows the user sees, a few at a time, and kept: a list of many
// recordings does not ask for all of them, and scrolling down reads the rest as they appear.
TEST_F(RecordingActionsPageTest, PreviewsAreReadForTheRowsInView) {
  start_with_model();
  constexpr int kRecordings = 120;
  for (int i = 0; i < kRecordings; ++i) {
    // Three digits: no name is part of another, for the search below.
    const auto n = std::to_string(i);
    stored_recording(*engine_, "Call " + std::string(3 - n.size(), '0') + n, 0, {16000, 16},
                     i % 2 == 0 ? std::vector<StoredLine>{{0, "Opening words of call " + n}}
                                : std::vector<StoredLine>{});
  }
  page(R"(
    window.__previews = [];
    const real = window.fetch;
    window.fetch = (url, init) => {
      if (String(url).endsWith('/recording_preview')) window.__previews.push(JSON.parse(init.body).id);
      return real(url, init);
    };
    return 'ok';
  )");
  show_recordings();
  // The preview a row should show, by the number in its name; the rows in list order.
  const std::string rows = R"(
    const rows = [...document.querySelectorAll('#view-recordings .recording-list li')];
    const preview = (li) => li.querySelector('.preview');
    const expected = (li) => {
      const n = Number(li.querySelector('.name').textContent.replace('Call ', ''));
      return n % 2 === 0 ? `Opening words of call ${n}` : 'No transcript yet.';
    };
  )";
  ASSERT_TRUE(page_until(rows + "return String(rows.length === " + std::to_string(kRecordings) +
                         " && [0, 1].every((i) => preview(rows[i]).textContent === expected(rows[i])));"));
  snapshot("recordings-previews.png");
  EXPECT_EQ(page(rows + "return String(preview(rows[rows.length - 1]).hidden);"), "true");

  // Reads go in the order rows are seen: the last row's preview read after one jump to the end
  // means the rows between were skipped, where a list read whole would have read them first.
  page(rows + "rows[rows.length - 1].scrollIntoView(); return 'ok';");
  ASSERT_TRUE(page_until(rows + "const last = rows[rows.length - 1];"
                         "return String(!preview(last).hidden && preview(last).textContent === expected(last));"));
  const auto asked = std::stoi(page("return window.__previews.length;"));
  EXPECT_LT(asked, kRecordings / 2) << "previews read for rows never shown";
  EXPECT_EQ(page(rows + "return String(rows.slice(50, 70).every((li) => preview(li).hidden));"), "true");
  // A preview read once is not read again when the list is drawn anew.
  const auto before = page("return window.__previews.length;");
  const auto last = page(rows + "return rows[rows.length - 1].querySelector('.name').textContent;");
  page("const s = document.querySelector('#view-recordings input[type=search]');"
       "s.value = " + json(last).dump() + "; s.dispatchEvent(new Event('input')); return 'ok';");
  EXPECT_EQ(page(rows + "return String(rows.length === 1 && preview(rows[0]).textContent === expected(rows[0]));"),
            "true");
  EXPECT_EQ(page("return window.__previews.length;"), before);
  const auto ids = json::parse(page("return window.__previews;"));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << ids.dump();
}

}  // namespace recording_actions_page_test
}  // namespace harkwell_desktop::window_testing
