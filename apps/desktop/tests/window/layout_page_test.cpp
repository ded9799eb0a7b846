// The window at its default size with long names: names take two lines at most and show whole on
// hover, name fields stop at the engine's limit and say so, every number field has a label that
// shows, no view scrolls sideways; the file dialogs open in Downloads or else in the home folder;
// the window's size is kept between starts.
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chooser_answer.hpp"
#include "harkwell_desktop/shell/window_geometry.hpp"
#include "stored_recording.hpp"
#include "window_fixture.hpp"
#include "zc_core/ids.hpp"

namespace harkwell_desktop::window_testing {
namespace layout_page_test {

using json = nlohmann::json;

const std::string kLongName = [] {
  std::string name;
  while (name.size() < 500) name += "quarterly planning call with the whole team ";
  return name.substr(0, 500);
}();

// The page's views, as the navigation names them.
const std::vector<std::string> kViews = {"record", "recordings", "settings"};

class LayoutPageTest : public ModelWindowTest {
 protected:
  void open_long_recording() {
    show_recordings();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.title === " + json(kLongName).dump() + ");"
        "if (!b) return 'false'; b.click(); return 'true';"));
    ASSERT_TRUE(page_until(
        "return String(document.querySelector('#view-recordings .detail h2')?.textContent === " +
        json(kLongName).dump() + ");"));
  }

  void show_view(const std::string& view) {
    ASSERT_EQ(page("document.querySelector('#nav button[data-view=\"" + view +
                   "\"]').click(); return String(!document.getElementById('view-" + view +
                   "').hidden);"),
              "true");
  }

  // The titles of Settings' panels, in the index's order.
  std::vector<std::string> settings_titles() {
    show_view("settings");
    return json::parse(page(
        "return [...document.querySelectorAll('#view-settings [role=tab]')].map((t) => t.textContent);"));
  }

  // How far the page and its scrolling main area reach past their width, in pixels; 0 when
  // nothing scrolls sideways.
  int sideways_overflow() {
    const auto seen = json::parse(page(R"(
        const over = (el) => el ? Math.max(0, el.scrollWidth - el.clientWidth) : 0;
        const edge = document.querySelector('main').getBoundingClientRect().right;
        // The innermost elements whose content is wider than they are, or that end past the edge.
        const wide = [...document.querySelectorAll('main *')].filter((el) => el.getClientRects().length > 0
          && !['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName)
          && (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible'
            || el.getBoundingClientRect().right > edge + 1));
        const innermost = wide.filter((el) => !wide.some((o) => o !== el && el.contains(o)));
        return { over: Math.max(over(document.scrollingElement), over(document.querySelector('main'))),
                 widest: innermost.slice(0, 3).map((el) => el.outerHTML.slice(0, 160)).join(' | ') };)"));
    EXPECT_EQ(seen["over"], 0) << "reaching furthest: " << seen["widest"];
    return seen["over"].get<int>();
  }

  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(std::filesystem::path(dir) / ("layout-" + name + ".png")));
    }
  }

  // The chooser that the page's click `click` opens: its current folder, after which it is
  // cancelled. Empty when no chooser showed within the cap.
  std::string chooser_folder(const std::string& click) {
    page(click + " return 'ok';");
    std::string folder;
    GtkWidget* dialog = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dialog && std::chrono::steady_clock::now() < deadline) {
      dialog = UiThread::get().run([this] { return testing::take_shown_chooser(this); });
      if (!dialog) std::this_thread::sleep_for(10ms);
    }
    if (!dialog) return folder;
    UiThread::get().run([&] {
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      folder = current ? current : "";
      g_free(current);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    while (UiThread::get().run([&] { return testing::still_shown(dialog); }) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    UiThread::get().run([&] { g_object_unref(dialog); });
    return folder;
  }
};

TEST_F(LayoutPageTest, ALongNameTakesTwoLinesAndShowsWholeOnHover) {
  start_with_model();
  stored_recording(*engine_, kLongName, 2, {16000, 16}, {{0, "hello"}});
  stored_recording(*engine_, "first try", 2, {16000, 16}, {});
  show_recordings();
  ASSERT_TRUE(page_until(
      "return String(document.querySelectorAll('#view-recordings .recording-list li .name').length === 2);"));
  // Each name's height in lines of its own text, and the text it shows on hover.
  const auto names = json::parse(page(R"(
      return [...document.querySelectorAll('#view-recordings .recording-list li .name')].map((n) => {
        const line = parseFloat(getComputedStyle(n).lineHeight) || 1.2 * parseFloat(getComputedStyle(n).fontSize);
        return { lines: Math.round(n.getBoundingClientRect().height / line), title: n.title, text: n.textContent };
      });)"));
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    EXPECT_LE(name["lines"].get<int>(), 2) << name["text"];
    EXPECT_EQ(name["title"], name["text"]);
  }
  EXPECT_TRUE(names[0]["title"] == kLongName || names[1]["title"] == kLongName);
  // The status is a word of its own after the start and the length.
  EXPECT_EQ(page("const li = [...document.querySelectorAll('#view-recordings .recording-list li')]"
                 ".find((l) => l.querySelector('.name').textContent === 'first try');"
                 "return li.querySelector('.sub').textContent.split(' · ').pop();"),
            "Finished");
  open_long_recording();
  EXPECT_EQ(page("const h = document.querySelector('#view-recordings .detail h2');"
                 "const line = parseFloat(getComputedStyle(h).lineHeight) || 1.2 * parseFloat(getComputedStyle(h).fontSize);"
                 "return String(Math.round(h.getBoundingClientRect().height / line) <= 2 && h.title === h.textContent);"),
            "true");
  snapshot("recordings");
}

TEST_F(LayoutPageTest, NameFieldsStopAtTheLimitAndSaySo) {
  start_with_model();
  stored_recording(*engine_, "Short", 2, {16000, 16}, {});
  show_recordings();
  ASSERT_TRUE(page_until(
      "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
      ".find((x) => x.querySelector('.name')?.textContent === 'Short');"
      "if (!b) return 'false'; b.click(); return 'true';"));
  const std::string typed(95, 'a');
  struct Field {
    std::string where;
    std::string input;
    std::string note;
  };
  const std::vector<Field> fields = {
      {"the recording's name",
       "document.querySelector('#view-recordings form.rename input[type=text]')",
       "document.querySelector('#view-recordings form.rename .limit-note')"},
      {"a new voice's name", "document.querySelector('#view-settings .enrol input[type=text]')",
       "document.querySelector('#view-settings .enrol .limit-note')"},
  };
  for (const auto& field : fields) {
    SCOPED_TRACE(field.where);
    if (field.input.find("view-settings") != std::string::npos) show_settings("Voices");
    ASSERT_TRUE(page_until("return String(" + field.note + "?.hidden === true);"));
    ASSERT_EQ(page(field.input + ".value = ''; " + field.input + ".focus(); return String(document.activeElement === " +
                   field.input + ");"),
              "true");
    type_text(typed);
    // The field takes 80 characters and no more; the note under it says why.
    ASSERT_TRUE(page_until("return String(" + field.input + ".value.length === 80);"))
        << page("return String(" + field.input + ".value.length);");
    ASSERT_TRUE(page_until("return String(!" + field.note + ".hidden);"));
    EXPECT_EQ(element_text(field.note), "Names are limited to 80 characters");
    EXPECT_EQ(page("return " + field.input + ".value;"), std::string(80, 'a'));
  }
  snapshot("name-limit");
}

TEST_F(LayoutPageTest, EveryNumberFieldHasAVisibleLabelAndNoViewScrollsSideways) {
  start_with_model();
  const auto id = stored_recording(*engine_, kLongName, 2, {16000, 16}, {{0, "hello"}});
  add_speaker_row(*engine_, id, 0, {1, 0, 0}, "pitch-model");
  const std::string voice_name(80, 'V');
  engine_->store()->add_enrollment(voice_name, std::nullopt, "pitch-model",
                                   std::vector<float>{1, 0, 0},
                                   {zc_core::new_id(), "", id, 0, 2000, false}, false);
  capture_->add_microphone({"long-mic", "A microphone whose name goes on and on " + std::string(120, 'm'),
                            true, std::nullopt});
  // The number fields of what is shown now that have no label with words.
  const std::string unlabelled = R"(
      return [...document.querySelectorAll('input[type=number]')]
        .filter((i) => ![...i.labels].some((l) => l.textContent.trim() !== ''))
        .map((i) => i.getAttribute('aria-label') || i.name || i.outerHTML);)";
  int seen = 0;
  for (const auto& view : kViews) {
    SCOPED_TRACE(view);
    if (view == "recordings") {
      open_long_recording();
      page("[...document.querySelectorAll('#view-recordings .tab')].find((b) => b.textContent === 'Speakers').click(); return 'ok';");
      ASSERT_TRUE(page_until("return String(document.querySelector('#view-recordings .speaker-override') !== null);"));
    } else {
      show_view(view);
    }
    if (view == "settings") {
      for (const auto& title : settings_titles()) {
        SCOPED_TRACE(title);
        show_settings(title);
        EXPECT_EQ(json::parse(page(unlabelled)), json::array());
        EXPECT_EQ(sideways_overflow(), 0);
        if (title == "Voices") snapshot("voices");
      }
    } else {
      EXPECT_EQ(json::parse(page(unlabelled)), json::array());
      EXPECT_EQ(sideways_overflow(), 0);
      snapshot(view);
    }
    seen += std::stoi(page("return String(document.querySelectorAll('input[type=number]').length);"));
  }
  // The walk met the fields it is about: the selection, the minutes missed, a speaker's stretch.
  EXPECT_GE(seen, 5);
}

TEST_F(LayoutPageTest, DialogsOpenInDownloadsElseInTheHomeFolder) {
  start_with_model();
  stored_recording(*engine_, "Dialogs", 2, {16000, 16}, {{0, "hello"}});
  const std::filesystem::path home = g_get_home_dir();
  const std::filesystem::path config = std::filesystem::path(g_get_user_config_dir()) / "user-dirs.dirs";
  const std::filesystem::path downloads = home / "Downloads";
  auto reload = [] { UiThread::get().run([] { g_reload_user_special_dirs_cache(); }); };
  struct Case {
    std::string name;
    bool configured;  // user-dirs.dirs names a Downloads folder
    bool exists;      // and that folder is there
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"no Downloads folder named", false, false, home},
      {"the named Downloads folder missing", true, false, home},
      {"a Downloads folder", true, true, downloads},
  };
  const std::string export_audio =
      "[...document.querySelectorAll('#view-recordings .recording-actions button')]"
      ".find((b) => b.textContent === 'Export audio').click();";
  const std::string enrol_file =
      "[...document.querySelectorAll('#view-settings .voices-panel button')]"
      ".find((b) => b.textContent === 'Enrol from file…').click();";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(config.parent_path());
    if (c.configured)
      std::ofstream(config) << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    else
      std::filesystem::remove(config);
    if (c.exists)
      std::filesystem::create_directories(downloads);
    else
      std::filesystem::remove_all(downloads);
    reload();
    show_recordings();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.textContent === 'Dialogs');"
        "if (!b) return 'false'; b.click(); return 'true';"));
    EXPECT_EQ(chooser_folder(export_audio), c.expected.string()) << "the save dialog";
    show_settings("Voices");
    EXPECT_EQ(chooser_folder(enrol_file), c.expected.string()) << "the open dialog";
  }
  std::filesystem::remove(config);
  std::filesystem::remove_all(downloads);
  reload();
}

TEST_F(LayoutPageTest, TheWindowOpensAgainAtTheSizeItWasLeftAt) {
  // A stored size larger than the screen (1280 x 800) is fitted to it.
  std::filesystem::create_directories(data_dir());
  std::ofstream(window_geometry::state_file(data_dir()))
      << R"({"height":4000,"maximized":false,"width":5000})";
  start_with_model();
  auto size = [this] {
    return UiThread::get().run([this] {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(desktop_->window()), &w, &h);
      return std::make_pair(w, h);
    });
  };
  const auto fitted = size();
  EXPECT_LE(fitted.first, 1280);
  EXPECT_LE(fitted.second, 800);
  EXPECT_GE(fitted.first, 720);
  EXPECT_GE(fitted.second, 480);

  UiThread::get().run([this] { gtk_window_resize(GTK_WINDOW(desktop_->window()), 900, 620); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (size() != std::make_pair(900, 620)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window never took the new size";
    std::this_thread::sleep_for(10ms);
  }
  // The new size is written once it settles, without waiting for the window to go.
  for (;;) {
    const auto stored = window_geometry::load(data_dir());
    if (stored && stored->width == 900 && stored->height == 620) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the new size was never stored";
    std::this_thread::sleep_for(10ms);
  }
  // The window goes and a new one opens over the same engine and data folder, as at the next
  // start. The engine and the first local API end only with the fixture's runtime: the API's
  // pairing socket goes now, as a program's that ended would.
  UiThread::get().run([this] { desktop_.reset(); });
  std::filesystem::remove(data_dir() / "run" / "host.sock");
  main::DesktopOptions again;
  again.start_engine = [this](boost::asio::any_io_executor, const std::filesystem::path&,
                              zc_core::config::Config, std::optional<zc_engine::AccountAsr>) {
    return engine_;
  };
  start_desktop(std::move(again));
  EXPECT_EQ(size(), std::make_pair(900, 620));
  EXPECT_EQ(window_geometry::load(data_dir()), (window_geometry::WindowGeometry{900, 620, false}));
}

}  // namespace layout_page_test
}  // namespace harkwell_desktop::window_testing
