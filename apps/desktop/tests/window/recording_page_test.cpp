// A finished recording opened in the page: the transcript as stored with find, insights whose
// evidence plays from a blob: URL, the report written on request, exports through the real save
// dialogs (bytes as the engine makes them, null on cancel), the clipboard, and the whole audio.
#include "harkwell_desktop/recording_files/exports.hpp"
#include "stored_recording.hpp"

namespace harkwell_desktop::window_testing {
namespace {

class RecordingPageTest : public ModelWindowTest {
 protected:
  // Opens the recording named `name` in the Recordings view and waits for its transcript.
  void open_recording(const std::string& name, std::size_t segments) {
    // The recordings list belongs to another group of commands; while its body is not linked in
    // this build, the page gets the engine's list as that command would answer it.
    if (invoke("list_sessions").contains("error")) {
      const auto rows = nlohmann::json(engine_->sessions_json(false));
      page("const rows = " + rows.dump() + R"(;
        const real = window.fetch;
        window.fetch = (url, init) => String(url).endsWith('/list_sessions')
          ? Promise.resolve(new Response(JSON.stringify(rows),
                                         {status: 200, headers: {'Content-Type': 'application/json'}}))
          : real(url, init);
        return 'ok';
      )");
    }
    page(R"(
      document.querySelector('#nav button[data-view="recordings"]').click();
      [...document.querySelectorAll('#view-recordings .list-panel button')]
        .find((b) => b.textContent === 'Refresh').click();
      return 'ok';
    )");
    const std::string quoted = nlohmann::json(name).dump();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.textContent === " + quoted + ");"
        "if (!b) return 'false'; b.click(); return 'true';"));
    ASSERT_TRUE(page_until(
        "return String(document.querySelectorAll('#view-recordings .panel-transcript .segment')"
        ".length === " + std::to_string(segments) + ");"));
  }
  // Clicks the recording's action button with this label.
  void click(const std::string& label) {
    page("[...document.querySelectorAll('#view-recordings .recording-actions button')]"
         ".find((b) => b.textContent === " + nlohmann::json(label).dump() + ").click(); return 'ok';");
  }
  // The page's last note, once it starts with `prefix`.
  std::string note_after(const std::string& prefix) {
    const std::string note = "document.querySelector('#view-recordings .recording-actions .note')";
    EXPECT_TRUE(page_until("return String(" + note + ".textContent.startsWith(" +
                           nlohmann::json(prefix).dump() + "));", 30s));
    return page("const t = " + note + ".textContent; " + note + ".textContent = ''; return t;");
  }
  // Keeps every blob the page makes a URL of, so the test can read what the player plays (the
  // page's policy lets media, not scripts, load blob: URLs).
  void watch_blobs() {
    page(R"(
      window.__blobs = new Map();
      const make = URL.createObjectURL.bind(URL);
      URL.createObjectURL = (blob) => { const url = make(blob); window.__blobs.set(url, blob); return url; };
      return 'ok';
    )");
  }
  // What the page's player plays once it has read the audio's header: the bytes' size and first
  // four bytes, and the player's label.
  nlohmann::json playing(const std::string& label) {
    EXPECT_TRUE(page_until(
        "const a = document.querySelector('#view-recordings audio.player');"
        "return String(!a.hidden && a.src.startsWith('blob:') && window.__blobs.has(a.src) &&"
        " document.querySelector('#view-recordings .player-label').textContent === " +
        nlohmann::json(label).dump() + " && a.readyState >= 1 && a.duration > 0);",
        // The first media element of a fresh home folder makes the media stack scan its plugins.
        60s))
        << page("const a = document.querySelector('#view-recordings audio.player');"
                "const bb = window.__blobs.get(a.src) ? new Uint8Array(await window.__blobs.get(a.src).arrayBuffer()) : null;"
                "return JSON.stringify({head: bb ? Array.from(bb.slice(0, 8)) : null, len: bb ? bb.length : null, hidden: a.hidden, src: a.src.slice(0, 12), blob: window.__blobs.has(a.src),"
                " label: document.querySelector('#view-recordings .player-label').textContent,"
                " ready: a.readyState, network: a.networkState, duration: a.duration,"
                " error: a.error ? a.error.code + ' ' + a.error.message : null});");
    return nlohmann::json::parse(page(R"(
      const a = document.querySelector('#view-recordings audio.player');
      const bytes = await window.__blobs.get(a.src).arrayBuffer();
      return {size: bytes.byteLength, head: new TextDecoder().decode(new Uint8Array(bytes, 0, 4)),
              type: window.__blobs.get(a.src).type};
    )"));
  }
};

TEST_F(RecordingPageTest, AFinishedRecordingReadsPlaysAndExportsFromThePage) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Budget review", 20, {48000, 24},
                                   {{0, "The budget is forty dollars"},
                                    {4000, "Marketing wants more budget"},
                                    {9000, "We ship in May"}});
  const auto events = engine_->transcript(id);
  zc_core::Insight insight;
  insight.id = zc_core::new_id();
  insight.session_id = id;
  insight.key = "budget";
  insight.revision = 1;
  insight.kind = "number";
  insight.state = "confirmed";
  insight.text = "Budget: 40 dollars";
  insight.evidence = {{events[0].id, events[0].start_ms, events[0].end_ms}};
  engine_->store()->insert_insight(insight);

  watch_blobs();
  open_recording("Budget review", 3);
  // The transcript as stored, in order.
  const auto shown = nlohmann::json::parse(page(
      "return [...document.querySelectorAll('#view-recordings .panel-transcript .segment .text')]"
      ".map((s) => s.textContent);"));
  EXPECT_EQ(shown, nlohmann::json({"The budget is forty dollars", "Marketing wants more budget",
                                   "We ship in May"}));
  // Find marks every match without a command.
  page(R"(
    const f = document.querySelector('#view-recordings input[aria-label="Find in transcript"]');
    f.value = 'BUDGET'; f.dispatchEvent(new Event('input')); return 'ok';
  )");
  EXPECT_EQ(page("return document.querySelectorAll('#view-recordings .panel-transcript mark').length;"),
            "2");

  // Evidence plays: the page gets the clip's bytes and plays them from a blob: URL.
  ASSERT_TRUE(page_until(
      "return String(document.querySelectorAll('#view-recordings .play-evidence').length === 1);"));
  page("document.querySelector('#view-recordings .play-evidence').click(); return 'ok';");
  const auto evidence = playing("Evidence at 0:00");
  const auto clip = harkwell_desktop::load_evidence_audio_now(*desktop_->state(), id, events[0].id);
  EXPECT_EQ(evidence["size"], clip.size());
  EXPECT_EQ(evidence["head"], "RIFF");
  EXPECT_EQ(evidence["type"], "audio/wav");

  click("Play recording");
  const auto whole = playing("Recording");
  EXPECT_EQ(whole["size"], engine_->audio_wav(id).size());

  // The report is written on request and shown from its Markdown.
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"Forty dollars, shipping in May."})"));
  click("Generate summary");
  EXPECT_EQ(note_after("Summary"), "Summary written.");
  ASSERT_TRUE(page_until(
      "return String(document.querySelector('#view-recordings .report .markdown')?.textContent"
      ".includes('Forty dollars, shipping in May.') ?? false);"));

  // Markdown through the real dialog: the engine's export, byte for byte.
  const auto out = dir_.path() / "saved";
  std::filesystem::create_directories(out);
  {
    SaveDialogAnswer dialog("budget-notes", out);
    click("Export");
    const auto saved = note_after("Saved to ");
    EXPECT_EQ(dialog.seen().name, "Budget review.md");
    const auto path = saved.substr(std::string("Saved to ").size());
    EXPECT_EQ(path, (out / "budget-notes.md").string());
    EXPECT_EQ(file_bytes(path), engine_->export_recording(id, 0).bytes);
  }
  {
    SaveDialogAnswer dialog("budget-audio", out);
    click("Export audio");
    const auto path = note_after("Saved to ").substr(std::string("Saved to ").size());
    EXPECT_EQ(path, (out / "budget-audio.wav").string());
    EXPECT_EQ(dialog.seen().title, "Save audio");
    const auto wav = engine_->audio_wav(id);
    EXPECT_EQ(file_bytes(path), std::string(wav.begin(), wav.end()));
  }
  {
    SaveDialogAnswer dialog("");
    click("Export");
    EXPECT_EQ(note_after("Export"), "Export cancelled.");
  }
  {
    SaveDialogAnswer dialog("");
    EXPECT_EQ(invoke("export", {{"id", id}, {"format", "markdown"}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(dialog.seen().title, "Save transcript");
  }

  // Copy reaches the system clipboard.
  click("Copy transcript");
  EXPECT_EQ(note_after("Transcript"), "Transcript copied.");
  const auto copied = clipboard_text();
  EXPECT_NE(copied.find("The budget is forty dollars"), std::string::npos) << copied;
  EXPECT_NE(copied.find("We ship in May"), std::string::npos) << copied;
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
