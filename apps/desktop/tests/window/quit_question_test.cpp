// Quitting while recordings run: the tray's Quit, the application menu's Quit and the window's
// close without a tray ask first in the interface language; "Keep recording" keeps them running,
// "Quit" stops them and ends the program. With nothing recording, Quit quits without a question.
#include <gtk/gtk.h>

#include <cstdlib>

#include "harkwell_desktop/shell/tray.hpp"
#include "quit_answer.hpp"
#include "window_fixture.hpp"
#include "zc_test/tray_watcher.hpp"

namespace harkwell_desktop::window_testing {
namespace quit_question_test {

// Where the user quits from.
enum class QuitFrom { tray, menu, close };

struct QuitCase {
  const char* name;
  QuitFrom from;
  std::string lang;
  std::size_t recordings;
  std::string question, keep, quit;
};

std::ostream& operator<<(std::ostream& out, const QuitCase& c) { return out << c.name; }

using quit_answer::named;
using quit_answer::shown_question;

std::size_t tray_entry(const std::vector<zc_test::TrayMenuEntry>& menu, std::size_t index) {
  std::size_t n = 0;
  for (const auto& e : menu) {
    if (e.type == "separator") continue;
    if (n++ == index) return static_cast<std::size_t>(e.id);
  }
  return 0;
}

class QuitQuestionTest : public WindowTest, public ::testing::WithParamInterface<QuitCase> {
 protected:
  void adjust_config(zc_core::config::Config& c) override { c.output_lang = GetParam().lang; }

  zc_engine::StartOptions mic(const std::string& device) {
    zc_engine::StartOptions options;
    options.source = zc_core::Mic{device};
    options.summary_mode = zc_core::SummaryMode::kOff;
    options.format = {16000, 16};
    options.auto_stop = zc_core::config::AutoStop{0, 0};
    return options;
  }

  // Quits as the user does from the case's place.
  void ask_to_quit() {
    switch (GetParam().from) {
      case QuitFrom::tray:
        watcher_->click(item_, static_cast<std::int32_t>(tray_entry(menu_, 2)));
        break;
      case QuitFrom::menu:
        UiThread::get().run([this] {
          GtkWidget* item = named(desktop_->window(), "quit");
          ASSERT_NE(item, nullptr);
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
        });
        break;
      case QuitFrom::close:
        UiThread::get().run([this] { gtk_window_close(GTK_WINDOW(desktop_->window())); });
        break;
    }
  }

  // Waits for the question and returns its text; "" when it did not come.
  std::string wait_question() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string text = UiThread::get().run([] {
        GtkWidget* dialog = shown_question();
        if (!dialog) return std::string();
        gchar* t = nullptr;
        g_object_get(dialog, "text", &t, nullptr);
        std::string out = t ? t : "";
        g_free(t);
        return out;
      });
      if (!text.empty() || std::chrono::steady_clock::now() > deadline) return text;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The labels of the question's buttons in order, then clicks the one named `button`.
  std::vector<std::string> answer(const std::string& button) {
    return UiThread::get().run([&] {
      std::vector<std::string> labels;
      GtkWidget* dialog = shown_question();
      if (!dialog) return labels;
      for (const char* name : {"keep", "quit"}) {
        GtkWidget* b = named(dialog, name);
        if (b && GTK_IS_BUTTON(b)) labels.push_back(gtk_button_get_label(GTK_BUTTON(b)));
      }
      snapshot_question(dialog);
      quit_answer::click(button);
      return labels;
    });
  }

  // With ZC_WINDOW_SCREENSHOTS set, the dialog as drawn, for a look at it.
  void snapshot_question(GtkWidget* dialog) {
    const char* folder = std::getenv("ZC_WINDOW_SCREENSHOTS");
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (!folder || !window) return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    if (!shot) return;
    const auto path = std::filesystem::path(folder) /
                      ("quit-question-" + std::string(GetParam().name) + ".png");
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }

  bool question_gone() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (UiThread::get().run([] { return shown_question() != nullptr; })) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void start() {
    main::DesktopOptions options;
    if (GetParam().from == QuitFrom::close) {
      options.tray = false;  // no tray: closing the window quits
    } else {
      watcher_ = std::make_unique<zc_test::TrayWatcher>(UiThread::get().bus_address());
    }
    for (std::size_t i = 0; i < GetParam().recordings; ++i) {
      const std::string device = "mic-" + std::to_string(i);
      capture_->add_microphone({device, device, i == 0, std::nullopt});
    }
    start_desktop(std::move(options));
    if (watcher_) {
      item_ = watcher_->wait_for_item("main-tray");
      menu_ = watcher_->wait_for_menu(item_, [](const auto& m) {
        std::size_t items = 0;
        for (const auto& e : m) items += e.type != "separator";
        return items == 3;
      });
    }
  }

  std::unique_ptr<zc_test::TrayWatcher> watcher_;
  zc_test::TrayItem item_;
  std::vector<zc_test::TrayMenuEntry> menu_;
};

TEST_P(QuitQuestionTest, KeepRecordingKeepsThemAndQuitStopsThemAndEnds) {
  const auto& c = GetParam();
  start();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.recordings; ++i)
    ids.push_back(engine_->start_session_opts(mic("mic-" + std::to_string(i))).row.id);

  ask_to_quit();
  EXPECT_EQ(wait_question(), c.question);
  EXPECT_EQ(answer("keep"), (std::vector<std::string>{c.keep, c.quit}));
  ASSERT_TRUE(question_gone());
  // Still recording, still answering: the program did not end.
  EXPECT_EQ(engine_->sessions(true).size(), c.recordings);
  EXPECT_TRUE(invoke("status").contains("ok"));
  EXPECT_EQ(exit_code_.wait_for(0s), std::future_status::timeout);

  ask_to_quit();
  EXPECT_EQ(wait_question(), c.question);
  answer("quit");
  ASSERT_EQ(exit_code_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 0);
  // The quit waited for the captures and archives only; what follows of each recording's end
  // goes on here, as the engine outlives the window, and ends it as stopped by the exit.
  for (const auto& id : ids) {
    ASSERT_TRUE(wait_status(id, "stopped")) << id;
    const auto row = engine_->store()->session(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->failure.value_or(""), "app_exit") << id;
  }
}

TEST_P(QuitQuestionTest, WithNothingRecordingQuitQuitsAtOnce) {
  start();
  ask_to_quit();
  ASSERT_EQ(exit_code_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 0);
  EXPECT_FALSE(UiThread::get().run([] { return shown_question() != nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(
    Places, QuitQuestionTest,
    ::testing::Values(
        QuitCase{"tray", QuitFrom::tray, "en", 1, "A recording is running. Quit and stop it?",
                 "Keep recording", "Quit"},
        QuitCase{"menu_two", QuitFrom::menu, "en", 2,
                 "2 recordings are running. Quit and stop them?", "Keep recording", "Quit"},
        QuitCase{"close_german", QuitFrom::close, "de", 1,
                 "Eine Aufnahme läuft. Beenden und die Aufnahme stoppen?", "Weiter aufnehmen",
                 "Beenden"}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace quit_question_test
}  // namespace harkwell_desktop::window_testing
