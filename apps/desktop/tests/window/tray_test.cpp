// The tray as a panel sees it (a StatusNotifier watcher on the session bus), its items, the
// window's close button, and quitting while recordings run (once the question is answered: see
// quit_question_test.cpp).
#include <gtk/gtk.h>

#include "harkwell_desktop/shell/tray.hpp"
#include "quit_answer.hpp"
#include "window_fixture.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/tray_watcher.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// Captions in menu order with separators left out, so a test can compare the whole list or wait
// for a count of three whatever dividers the menu holds.
std::vector<std::string> texts(const std::vector<zc_test::TrayMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu)
    if (e.type != "separator") out.push_back(e.text());
  return out;
}

// Maps a caption's position in texts() to the id that a click needs, so both functions must skip
// the same entries. In a menu of item, separator, item, index 1 gives the id of the third entry.
// An index past the last item gives -1.
std::int32_t entry_id(const std::vector<zc_test::TrayMenuEntry>& menu, std::size_t index) {
  std::size_t n = 0;
  for (const auto& e : menu) {
    if (e.type == "separator") continue;
    if (n++ == index) return e.id;
  }
  return -1;
}

class DesktopTrayTest : public WindowTest {
 protected:
  // Takes the language from lang_, so a test that wants another one sets it before
  // start_desktop().
  void adjust_config(zc_core::config::Config& c) override { c.output_lang = lang_; }

  zc_engine::StartOptions mic_start(const std::string& device) {
    zc_engine::StartOptions options;
    options.source = zc_core::Mic{device};
    options.summary_mode = zc_core::SummaryMode::kOff;
    options.format = {16000, 16};
    options.auto_stop = zc_core::config::AutoStop{0, 0};
    return options;
  }
  // GTK calls belong on the UI thread; run() hands the answer back to the test's thread.
  bool window_visible() {
    return UiThread::get().run([this] { return gtk_widget_get_visible(desktop_->window()) != 0; });
  }

  std::string lang_ = "en";
};

TEST_F(DesktopTrayTest, CaptionsFollowTheLanguageAndItemsKeepTheirIds) {
  // The watcher exists before the desktop starts, so a panel is already on the bus when the tray
  // item appears.
  zc_test::TrayWatcher watcher(UiThread::get().bus_address());
  lang_ = "ja";
  start_desktop();
  const auto item = watcher.wait_for_item("main-tray");
  EXPECT_EQ(item.title, "Harkwell");
  const std::vector<std::string> ja = {"Harkwell を表示", "すべての録音を停止", "終了"};
  // Waits for the complete caption list, so a missing item or a changed order fails as well as a
  // wrong language.
  auto menu = watcher.wait_for_menu(item, [&](const auto& m) { return texts(m) == ja; });
  EXPECT_EQ(texts(menu), ja);

  EXPECT_EQ(invoke("set_output_lang", {{"lang", "de"}}), nlohmann::json({{"ok", nullptr}}));
  const std::vector<std::string> de = {"Harkwell einblenden", "Alle Aufnahmen stoppen", "Beenden"};
  menu = watcher.wait_for_menu(item, [&](const auto& m) { return texts(m) == de; });
  EXPECT_EQ(texts(menu), de);

  // The German "show" still shows the window.
  UiThread::get().run([this] { gtk_widget_hide(desktop_->window()); });
  // Index 0 is the "show" item, with its id looked up in the German menu just received.
  watcher.click(item, entry_id(menu, 0));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The click travels over the bus and takes effect later, so the window is polled; the
  // expectation after the loop decides the result.
  while (!window_visible() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(window_visible());
}

TEST_F(DesktopTrayTest, CloseHidesWithAPanelAndQuitsWithout) {
  {
    // The inner block bounds the watcher's life: its destruction at the closing brace is how the
    // panel leaves.
    zc_test::TrayWatcher watcher(UiThread::get().bus_address());
    start_desktop();
    watcher.wait_for_item("main-tray");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Closing hides the window only while the tray knows of a panel, so the close must wait until
    // the connection has been noticed.
    while (!UiThread::get().run([this] { return desktop_->tray()->host_connected(); }) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    UiThread::get().run([this] { gtk_window_close(GTK_WINDOW(desktop_->window())); });
    // Checked without polling, so the close must have taken effect by this next call on the UI
    // thread.
    EXPECT_FALSE(window_visible());
    UiThread::get().run([this] { desktop_->show(); });
    EXPECT_TRUE(window_visible());
  }
  // The panel left: nothing could bring a hidden window back, so closing it (with nothing
  // recording) quits.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (UiThread::get().run([this] { return desktop_->tray()->host_connected(); }) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Still running here: neither the earlier close nor the panel's leaving has ended the program.
  EXPECT_EQ(exit_code_.wait_for(0s), std::future_status::timeout);
  UiThread::get().run([this] { gtk_window_close(GTK_WINDOW(desktop_->window())); });
  // Asserted, because get() on a future that never becomes ready would block the test.
  ASSERT_EQ(exit_code_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 0);
}

TEST_F(DesktopTrayTest, StopAllStopsRunningRecordingsOnly) {
  zc_test::TrayWatcher watcher(UiThread::get().bus_address());
  for (const char* mic : {"mic-a", "mic-b", "mic-c"})
    capture_->add_microphone({mic, mic, false, std::nullopt});
  start_desktop();
  const auto item = watcher.wait_for_item("main-tray");
  const auto menu = watcher.wait_for_menu(item, [](const auto& m) { return texts(m).size() == 3; });

  const auto a = engine_->start_session_opts(mic_start("mic-a")).row.id;
  const auto b = engine_->start_session_opts(mic_start("mic-b")).row.id;
  // A recording that already finishes is not among the active ones: cancelling it makes it
  // leave the list at once.
  const auto c = engine_->start_session_opts(mic_start("mic-c")).row.id;
  engine_->cancel_session(c);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Three recordings started and one cancelled leaves two; the click must come after that, so that
  // only a and b are there to stop.
  while (engine_->sessions(true).size() != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(engine_->sessions(true).size(), 2u);

  watcher.click(item, entry_id(menu, 1));
  // Stopped by the user: no detail. Silence-only recordings end as "no_audio" stops.
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(wait_status(id, "stopped")) << id;
    const auto row = engine_->store()->session(id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(!row->failure || *row->failure == "no_audio") << row->failure.value_or("");
  }
}

TEST_F(DesktopTrayTest, QuitWhileRecordingEndsWithEveryArchiveSegmentWhole) {
  zc_test::TrayWatcher watcher(UiThread::get().bus_address());
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  const auto item = watcher.wait_for_item("main-tray");
  const auto menu = watcher.wait_for_menu(item, [](const auto& m) { return texts(m).size() == 3; });
  const auto id = engine_->start_session_opts(mic_start("desk-mic")).row.id;
  capture_->play("desk-mic", zc_test::synth(4.0, {"sine", "440"}, 16000, -12), 16000);
  // Quitting waits until the audio has been played, so the archive has sound to hold.
  ASSERT_TRUE(capture_->wait_played("desk-mic", 30s));

  watcher.click(item, entry_id(menu, 2));
  // The quit asks first while the recording runs; the time counts from the answer.
  const auto asked_until = std::chrono::steady_clock::now() + 20s;
  while (!UiThread::get().run([] { return quit_answer::shown_question() != nullptr; }) &&
         std::chrono::steady_clock::now() < asked_until)
    std::this_thread::sleep_for(10ms);
  // Taken once the question is up, so the time it needs to appear does not count towards the limit
  // below.
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(UiThread::get().run([] { return quit_answer::click("quit"); }));
  // The 10 s only guard against a hang; the real limit is 3300 ms. An exit after 5 s passes here
  // and fails there.
  ASSERT_EQ(exit_code_.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - clicked;
  EXPECT_EQ(exit_code_.get(), 0);
  EXPECT_LE(took, 3300ms);

  std::size_t segments = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(engine_->session_dir(id))) {
    if (entry.path().extension() != ".flac") continue;
    ++segments;
    // flac -t decodes the whole file without writing output and exits with a nonzero code on a
    // truncated or damaged one.
    EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", entry.path().string()}), 0)
        << entry.path();
  }
  // Without this the loop would pass on a folder that holds no segments.
  EXPECT_GT(segments, 0u);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
