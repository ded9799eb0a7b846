// The tray icon on a private session bus, seen through a StatusNotifier watcher as a panel sees
// it: registration, properties, the menu's labels, clicks, a menu replaced in another language,
// and whether a watcher is there.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk_thread.hpp"
#include "harkwell_desktop/shell/menus.hpp"
#include "harkwell_desktop/shell/tray.hpp"
#include "zc_core/error.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/tray_watcher.hpp"

namespace harkwell_desktop {
namespace {

using namespace std::chrono_literals;
using testing::GtkThread;

// What the tray reported, in order, for the test thread to wait on.
class Reports {
 public:
  void add(std::string what) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  // Waits (at most 20 s) until `what` has been reported; removes it and everything before it.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mu_);
    const bool found = cv_.wait_for(lock, 20s, [&] {
      for (const auto& s : seen_)
        if (s == what) return true;
      return false;
    });
    if (!found) return false;
    while (seen_.front() != what) seen_.pop_front();
    seen_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> seen_;
};

std::vector<std::string> labels_of(const std::vector<zc_test::TrayMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text());
  return out;
}

struct TrayTest : ::testing::Test {
  void SetUp() override {
    ui_ = GtkThread::get();
    if (ui_ == nullptr) GTEST_SKIP() << "no X server";
  }
  void TearDown() override {
    if (ui_ != nullptr) ui_->run([this] { tray_.reset(); });
  }
  // Creates the tray on the UI thread with a menu in `lang` whose clicks and connection changes
  // go to `reports_` as "item:<id>" and "connected:<0|1>".
  void make_tray(l10n::Lang lang) {
    ui_->run([this, lang] {
      tray_ = std::make_unique<Tray>(tray_menu(lang), cache_.path());
      tray_->on_connection_changed(
          [this](bool up) { reports_.add(std::string("connected:") + (up ? "1" : "0")); });
    });
  }
  GtkWidget* tray_menu(l10n::Lang lang) {
    return build_tray_menu([this](std::string_view id) { reports_.add("item:" + std::string(id)); },
                           lang);
  }
  bool connected() {
    return ui_->run([this] { return tray_->host_connected(); });
  }

  GtkThread* ui_ = nullptr;
  zc_test::TempDir cache_{"zc-tray"};
  Reports reports_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, RegistersWithItsIconTitleAndMenuAndAnswersClicks) {
  zc_test::TrayWatcher watcher(ui_->session().bus_address());
  make_tray(l10n::Lang::Ja);
  const auto item = watcher.wait_for_item("main-tray");
  EXPECT_EQ(item.title, "Harkwell");
  EXPECT_EQ(item.status, "Active");
  EXPECT_EQ(item.icon_name, "harkwell-tray");
  EXPECT_EQ(item.icon_theme_path, (cache_.path() / "tray").string());
  ASSERT_TRUE(reports_.wait_for("connected:1"));
  EXPECT_TRUE(connected());

  // The icon a panel loads is the 44 x 44 template with transparency.
  GError* error = nullptr;
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_file((cache_.path() / "tray" / "harkwell-tray.png").c_str(), &error);
  ASSERT_NE(icon, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 44);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  g_object_unref(icon);

  const auto entries = watcher.wait_for_menu(item, [](const auto& e) { return e.size() == 3; });
  EXPECT_EQ(labels_of(entries),
            (std::vector<std::string>{"Harkwell を表示", "すべての録音を停止", "終了"}));
  for (const auto& e : entries) EXPECT_TRUE(e.visible && e.enabled) << e.label;
  watcher.click(item, entries[1].id);
  EXPECT_TRUE(reports_.wait_for("item:stop_all"));

  // A language change replaces the menu; the panel reads German and the items keep answering.
  ui_->run([this] { tray_->set_menu(tray_menu(l10n::Lang::De)); });
  const auto german = watcher.wait_for_menu(
      item, [](const auto& e) { return !e.empty() && e[0].text() == "Harkwell einblenden"; });
  EXPECT_EQ(labels_of(german),
            (std::vector<std::string>{"Harkwell einblenden", "Alle Aufnahmen stoppen", "Beenden"}));
  watcher.click(item, german[2].id);
  EXPECT_TRUE(reports_.wait_for("item:quit"));
  watcher.click(item, german[0].id);
  EXPECT_TRUE(reports_.wait_for("item:show"));
}

TEST_F(TrayTest, ConnectsToAWatcherThatComesLaterAndNoticesWhenItLeaves) {
  make_tray(l10n::Lang::En);
  // No panel yet: the window's close must not hide it for good.
  EXPECT_FALSE(connected());
  {
    zc_test::TrayWatcher watcher(ui_->session().bus_address());
    const auto item = watcher.wait_for_item("main-tray");
    ASSERT_TRUE(reports_.wait_for("connected:1"));
    EXPECT_TRUE(connected());
    EXPECT_EQ(labels_of(watcher.menu(item)),
              (std::vector<std::string>{"Show Harkwell", "Stop all recordings", "Quit"}));
  }
  ASSERT_TRUE(reports_.wait_for("connected:0"));
  EXPECT_FALSE(connected());
}

TEST_F(TrayTest, ANewTrayRewritesItsIconInTheCacheFolder) {
  const auto file = cache_.path() / "tray" / "harkwell-tray.png";
  std::filesystem::create_directories(file.parent_path());
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fputs("not a picture", f);
  std::fclose(f);
  make_tray(l10n::Lang::En);
  EXPECT_EQ(ui_->run([this] { return tray_->icon_file(); }), file);
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(icon, nullptr);
  g_object_unref(icon);
}

TEST_F(TrayTest, AnIconThatCannotBeWrittenFailsTheTray) {
  // The cache folder is a file: the icon has nowhere to go, and no item appears.
  const auto blocked = cache_.path() / "blocked";
  std::FILE* f = std::fopen(blocked.c_str(), "wb");
  std::fclose(f);
  const std::string message = ui_->run([&] {
    try {
      Tray tray(tray_menu(l10n::Lang::En), blocked);
      return std::string("no error");
    } catch (const zc_core::Error& e) {
      return std::string(e.what());
    }
  });
  EXPECT_TRUE(message.starts_with("could not write the tray icon")) << message;
}

}  // namespace
}  // namespace harkwell_desktop
