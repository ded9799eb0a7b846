// The Record view driven as a user would: pick a source, start it in a summary mode, then pause,
// resume, unmute, mark, stop, rename and delete from the page's own buttons; once over the
// machine's capture on a private PulseAudio server.
#include <cmath>

#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"
#include "zc_test/pulse_server.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/test_audio.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;

// Page helpers: the Record view's source and recording entries and their buttons.
const std::string kRecordView = R"(
  const view = document.getElementById('view-record');
  const button = (root, label) => root && [...root.querySelectorAll('button')].find((b) => b.textContent === label);
  const source = (name) => [...view.querySelectorAll('.sources li')].find((li) => li.querySelector('.name')?.textContent === name);
  const running = () => view.querySelector('.running-entry');
  const finished = () => view.querySelector('.finished-entry');
)";

class RecordPageTest : public WindowTest {
 protected:
  std::string in_view(const std::string& body) { return page(kRecordView + body); }
  bool view_until(const std::string& check, std::chrono::milliseconds cap = 30s) {
    return page_until(kRecordView + check, cap);
  }
  // Waits until the recording's list entry satisfies `condition` (JavaScript over `r`).
  bool listed_until(const std::string& id, const std::string& condition,
                    std::chrono::milliseconds cap = 30s) {
    return page_until("const rows = await ipc.invoke('list_sessions');"
                      "const r = rows.find((x) => x.id === '" + id + "');"
                      "return String(Boolean(r) && (" + condition + "));",
                      cap);
  }
  std::string only_recording() {
    const auto rows = engine_->sessions(false);
    return rows.size() == 1 ? rows.front().id : std::string();
  }
};

TEST_F(RecordPageTest, AnApplicationRecordingFromPickToRename) {
  capture_->add_app({"player.app", std::nullopt, "Player", std::nullopt, {}, {}, true, false});
  start_desktop();
  ASSERT_TRUE(view_until("return String(Boolean(button(source('Player'), 'Record')));"));
  // Ten seconds of tone to record.
  std::vector<float> tone(160000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(i * 0.17f);
  capture_->play("player.app", tone, 16000);

  in_view("view.querySelector('#record-mode').value = 'live';"
          "button(source('Player'), 'Record').click(); return 'ok';");
  ASSERT_TRUE(view_until("return String(Boolean(button(running(), 'Pause')));"));
  const auto id = only_recording();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(engine_->store()->session(id)->summary_mode, "live");
  ASSERT_TRUE(listed_until(id, "r.status === 'capturing' && r.muted === true"));

  in_view("button(running(), 'Pause').click(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.status === 'paused'"));
  ASSERT_TRUE(view_until("return String(Boolean(button(running(), 'Resume')));"));
  in_view("button(running(), 'Resume').click(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.status === 'capturing'"));

  in_view("button(running(), 'Unmute').click(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.muted === false"));

  in_view("button(running(), 'Marker').click(); return 'ok';");
  ASSERT_TRUE(view_until("return String(running().textContent.includes('Marker added'));"));
  const auto markers = invoke("recording_markers", {{"id", id}});
  ASSERT_EQ(markers["ok"].size(), 1u) << markers.dump();
  EXPECT_EQ(markers["ok"][0]["label"], nullptr);

  in_view("button(running(), 'Stop').click(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.status === 'stopped'"));
  ASSERT_TRUE(view_until("return String(Boolean(finished()) && !running());"));

  // Renamed from the finished entry: the store keeps the trimmed name.
  in_view("finished().querySelector('.rename-input').value = '  Weekly sync ';"
          "finished().querySelector('form.rename').requestSubmit(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.name === 'Weekly sync'"));
  EXPECT_EQ(engine_->store()->session(id)->name, "Weekly sync");
  // A blank name clears it.
  EXPECT_EQ(invoke("rename_session", {{"id", id}, {"name", "   "}}), json({{"ok", nullptr}}));
  EXPECT_EQ(engine_->store()->session(id)->name, std::nullopt);

  // Delete asks once more, then the recording is gone.
  in_view("const b = button(finished(), 'Delete'); b.click(); button(finished(), 'Delete for good?').click(); return 'ok';");
  ASSERT_TRUE(view_until("return String(!finished());"));
  EXPECT_FALSE(engine_->store()->session(id).has_value());
  EXPECT_EQ(invoke("recording_markers", {{"id", id}}), json({{"ok", json::array()}}));
}

TEST_F(RecordPageTest, ARunningRecordingCannotBeDeletedAndUnknownOnesAreNamed) {
  capture_->add_microphone({"mic.one", "Desk microphone", true, std::nullopt});
  start_desktop();
  EXPECT_EQ(invoke("list_sessions"), json({{"ok", json::array()}}));
  const auto mics = invoke("list_microphones");
  ASSERT_EQ(mics["ok"].size(), 1u) << mics.dump();
  EXPECT_EQ(mics["ok"][0]["id"], "mic.one");
  EXPECT_EQ(mics["ok"][0]["capturing"], false);

  const auto started = invoke("start_mic_session", {{"deviceId", "mic.one"}, {"mode", "off"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["session"]["id"];
  const auto row = invoke("list_sessions")["ok"][0];
  EXPECT_TRUE(row.contains("auto_stop"));
  EXPECT_FALSE(row.contains("muted"));
  EXPECT_TRUE(row.contains("asr"));
  EXPECT_EQ(invoke("list_microphones")["ok"][0]["capturing"], true);

  EXPECT_EQ(invoke("delete_session", {{"id", id}}),
            json({{"error", "stop the session before deleting it"}}));
  EXPECT_TRUE(engine_->store()->session(id).has_value());
  EXPECT_EQ(invoke("delete_session", {{"id", "nope"}}), json({{"error", "no session nope"}}));
  // Unknown recordings: no markers, and a rename that changes nothing is no error.
  EXPECT_EQ(invoke("recording_markers", {{"id", "nope"}}), json({{"ok", json::array()}}));
  EXPECT_EQ(invoke("rename_session", {{"id", "nope"}, {"name", "x"}}), json({{"ok", nullptr}}));
  // A marker of a running recording answers its id, listed by the store.
  const auto marker = invoke("add_marker", {{"id", id}});
  ASSERT_TRUE(marker["ok"].is_string()) << marker.dump();
  EXPECT_EQ(invoke("recording_markers", {{"id", id}})["ok"][0]["id"], marker["ok"]);
}

// The machine's own capture: the microphone of a private PulseAudio server, as the page lists it.
class MachineRecordPageTest : public RecordPageTest {
 protected:
  zc_test::PulseServer sound_;
};

TEST_F(MachineRecordPageTest, AMicrophoneRecordingStartedFromThePageCapturesTheServersSound) {
  main::DesktopOptions options;
  options.start_engine = [this](boost::asio::any_io_executor executor,
                                const std::filesystem::path& dir, zc_core::config::Config config,
                                std::optional<zc_engine::AccountAsr> managed) {
    config.service.env = "local";
    config.service.local_url = "";
    config.local_asr.online = false;
    engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                  nullptr, nullptr, std::move(managed),
                                                  zc_engine::EngineOptions{});
    return engine_;
  };
  start_desktop(std::move(options));
  // The server's default microphone, listed with its name.
  ASSERT_TRUE(view_until(
      "const li = [...view.querySelectorAll('.sources li')].find((l) => l.textContent.includes('default'));"
      "return String(Boolean(button(li, 'Record')));"));
  const auto tone = dir_.path() / "tone.wav";
  ASSERT_EQ(zc_test::run_program({"sox", "-n", "-r", "48000", "-c", "2", tone.string(), "synth",
                                  "20", "sine", "440", "gain", "-12"}),
            0);
  zc_test::Child player({"pacat", "--playback", "--device=micsrc", "--file-format=wav",
                         tone.string()});
  in_view("const li = [...view.querySelectorAll('.sources li')].find((l) => l.textContent.includes('default'));"
          "button(li, 'Record').click(); return 'ok';");
  ASSERT_TRUE(view_until("return String(Boolean(button(running(), 'Stop')));"));
  const auto id = only_recording();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(engine_->store()->session(id)->kind, "mic");
  // Sound arrives: the page's meter moves and the recording has audio.
  ASSERT_TRUE(view_until("return String(parseFloat(running().querySelector('.meter-fill').style.width) > 0);"));
  ASSERT_TRUE(listed_until(id, "r.status === 'capturing'"));
  in_view("button(running(), 'Stop').click(); return 'ok';");
  ASSERT_TRUE(listed_until(id, "r.status === 'stopped' && r.audio_ms > 0"));
  player.kill();
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
