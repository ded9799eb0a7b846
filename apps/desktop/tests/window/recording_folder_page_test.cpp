// The recording folder in Settings › Recording driven as a user does: a folder picked in the real
// folder dialog is shown with its free space and takes the next recording's audio, the default
// one takes it back, Open hands the folder to the desktop's opener, a cancelled dialog changes
// nothing, and a folder that cannot be used, a folder gone from the disk and an opener that fails
// are said under the folder's buttons.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chooser_answer.hpp"
#include "scoped_env.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace recording_folder_page {

namespace fs = std::filesystem;
using nlohmann::json;

// What the folder dialog showed before the test answered it.
struct FolderDialogSeen {
  bool shown = false;
  std::string title;
  std::string start_folder;
};

// Waits for the next folder dialog and answers it as a user does: goes into `folder` and presses
// Open once the dialog shows it, or presses Cancel when `folder` is empty. Runs beside the click
// that opens the dialog.
class FolderDialogAnswer {
 public:
  explicit FolderDialogAnswer(fs::path folder) : folder_(std::move(folder)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FolderDialogAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  FolderDialogAnswer(const FolderDialogAnswer&) = delete;
  FolderDialogAnswer& operator=(const FolderDialogAnswer&) = delete;

  // Once the dialog has closed (or never showed within the cap): what it showed.
  FolderDialogSeen seen() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  static void press(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button) gtk_button_clicked(GTK_BUTTON(button));
  }

  void run() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    GtkWidget* dialog = nullptr;  // the one it answers, referenced until it closes
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = UiThread::get().run([&] {
        if (!dialog) {
          dialog = testing::take_shown_chooser(this);
          if (!dialog) return true;
          seen_.shown = true;
          seen_.title = gtk_window_get_title(GTK_WINDOW(dialog));
        }
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // The folder it starts in, once it has loaded one (none is told while it loads).
        if (seen_.start_folder.empty()) {
          if (!testing::path_bar_settled(dialog)) return true;
          gchar* start = gtk_file_chooser_get_current_folder(chooser);
          seen_.start_folder = start ? start : "";
          g_free(start);
          if (seen_.start_folder.empty()) return true;
          if (!folder_.empty()) gtk_file_chooser_set_current_folder(chooser, folder_.c_str());
        }
        if (!testing::still_shown(dialog)) {
          g_object_unref(dialog);
          dialog = nullptr;
          return false;
        }
        if (folder_.empty()) {
          press(dialog, GTK_RESPONSE_CANCEL);
          return true;
        }
        // The folder is the answer once the dialog has gone into it (nothing selected in it).
        gchar* current = gtk_file_chooser_get_filename(chooser);
        const bool there = current && fs::path(current) == folder_;
        g_free(current);
        if (there) press(dialog, GTK_RESPONSE_ACCEPT);
        return true;
      });
      if (!open) return;
      std::this_thread::sleep_for(10ms);
    }
    if (dialog) {
      UiThread::get().run([&] {
        press(dialog, GTK_RESPONSE_CANCEL);
        g_object_unref(dialog);
      });
    }
  }

  fs::path folder_;
  FolderDialogSeen seen_;
  std::thread thread_;
};

// A folder that this process cannot write in: read-only, and for root (whom permissions do not
// stop) immutable as well. `made` is false where neither is possible.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
    std::error_code ec;
    const fs::path probe = path_ / "probe";
    if (!fs::create_directory(probe, ec)) {
      made = true;
      return;
    }
    fs::remove(probe);
    immutable_ = made = set_immutable(true);
  }
  ~UnwritableFolder() {
    if (immutable_) set_immutable(false);
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  const fs::path& path() const { return path_; }
  bool made = false;

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  fs::path path_;
  bool immutable_ = false;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecordingFolderPage : public WindowTest {
 protected:
  RecordingFolderPage() {
    // The desktop's opener (xdg-open, no desktop environment here) hands folders to $BROWSER:
    // a script that notes its argument and exits with the status the test writes.
    std::ofstream(browser_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string()
                            << "'\nexit $(cat '" << browser_status_.string() << "')\n";
    fs::permissions(browser_, fs::perms::owner_all);
    std::ofstream(browser_status_) << "0";
    env_.set("BROWSER", browser_.string());
  }

  // The dialog's title follows the language of the user's reports.
  void adjust_config(zc_core::config::Config& c) override { c.output_lang = "en"; }

  static std::string part(const std::string& selector) {
    return "document.querySelector('#view-settings [aria-label=Recording] "
           "[data-part=recording-folder] " +
           selector + "')";
  }
  static std::string button(const std::string& label) {
    return "[...document.querySelectorAll('#view-settings [aria-label=Recording] "
           "[data-part=recording-folder] button')].find((b) => b.textContent === " +
           json(label).dump() + ")";
  }
  std::string shown_folder() { return element_text(part("[data-folder=path]")); }
  std::string folder_line() { return element_text(part("[data-folder=state]")); }
  std::string error_text() {
    return page("const e = " + part(".error") + "; return e.hidden ? '' : e.textContent;");
  }
  std::string note_text() {
    return page("const n = " + part(".note") + "; return n.hidden ? '' : n.textContent;");
  }
  bool disabled(const std::string& label) {
    return page("return String(" + button(label) + ".disabled);") == "true";
  }
  void click(const std::string& label) {
    ASSERT_EQ(page("const b = " + button(label) + "; if (!b) return 'missing'; b.click(); return 'ok';"),
              "ok")
        << label;
  }
  // Waits until no folder command runs any more (the buttons wait while one does).
  void await_idle() {
    ASSERT_TRUE(page_until("return String(!" + button("Choose…") + ".disabled);"));
  }
  // Presses Choose… and answers the dialog with `folder` (empty: Cancel); what the dialog showed.
  FolderDialogSeen choose(const fs::path& folder) {
    FolderDialogAnswer answer(folder);
    click("Choose…");
    const auto seen = answer.seen();
    await_idle();
    return seen;
  }
  void show_again() {
    show_settings("Language");
    show_settings("Recording");
  }
  json stored_folder() const {
    const json c = stored_config();
    return c.contains("storage") ? c["storage"].value("recordings_dir", json()) : json();
  }

  // Records a second of tone from the microphone and stops; the recording's id once it stopped.
  std::string record_a_second() {
    const auto started = invoke("start_mic_session", {{"deviceId", kMic}, {"mode", "off"}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started.value("ok", json::object()).value("session", json::object()).value("id", "");
    if (id.empty()) return id;
    await_microphone_capture(kMic);
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(i * 0.17f);
    capture_->play(kMic, tone, 16000);
    EXPECT_TRUE(capture_->wait_played(kMic, 20s));
    EXPECT_EQ(invoke("stop_session", {{"id", id}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(page_until("const rows = await ipc.invoke('list_sessions');"
                           "const r = rows.find((x) => x.id === '" + id + "');"
                           "return String(Boolean(r) && r.status === 'stopped');",
                           30s))
        << id;
    return id;
  }

  // The audio segments of a recording's archive folder.
  static std::vector<std::string> segments_in(const fs::path& archive) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(archive, ec))
      if (entry.path().extension() == ".flac") names.push_back(entry.path().filename().string());
    return names;
  }

  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }

  static constexpr const char* kMic = "mic.desk";
  const fs::path opened_ = dir_.path() / "opened.txt";
  const fs::path browser_ = dir_.path() / "browser.sh";
  const fs::path browser_status_ = dir_.path() / "browser-status";
  harkwell_desktop::testing::ScopedEnv env_;
};

// "The default folder, 12.3 GB free." and the like.
const std::regex kFreeLine(
    R"((The default folder|A folder you chose), [0-9]+(\.[0-9])? (MB|GB|TB) free\.)");

TEST_F(RecordingFolderPage, AChosenFolderTakesTheNextRecordingAndTheDefaultTakesItBack) {
  capture_->add_microphone({kMic, "Desk microphone", true, std::nullopt});
  start_desktop();
  show_settings("Recording");
  const fs::path default_folder = data_dir() / "audio";
  EXPECT_EQ(shown_folder(), default_folder.string());
  const std::string first_line = folder_line();
  EXPECT_TRUE(std::regex_match(first_line, kFreeLine)) << first_line;
  EXPECT_EQ(first_line.rfind("The default folder, ", 0), 0u) << first_line;
  EXPECT_TRUE(disabled("Use the default folder"));
  EXPECT_EQ(error_text(), "");

  // Picked in the dialog, which starts in the folder in force: shown, saved and said.
  const fs::path chosen = dir_.path() / "Meeting audio";
  fs::create_directories(chosen);
  const auto seen = choose(chosen);
  ASSERT_TRUE(seen.shown) << "no folder dialog showed";
  EXPECT_EQ(seen.title, "Choose recording folder");
  EXPECT_EQ(seen.start_folder, default_folder.string());
  EXPECT_EQ(shown_folder(), chosen.string());
  const std::string chosen_line = folder_line();
  EXPECT_TRUE(std::regex_match(chosen_line, kFreeLine)) << chosen_line;
  EXPECT_EQ(chosen_line.rfind("A folder you chose, ", 0), 0u) << chosen_line;
  EXPECT_EQ(note_text(), "Recordings started from now on are kept in this folder.");
  EXPECT_EQ(error_text(), "");
  EXPECT_FALSE(disabled("Use the default folder"));
  EXPECT_EQ(stored_folder(), chosen.string());
  snapshot("settings-recording-folder-chosen.png");

  // The next recording's audio lands in it, and none in the default folder.
  const std::string first = record_a_second();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(segments_in(chosen / first).empty()) << (chosen / first);
  EXPECT_FALSE(fs::exists(default_folder / first));

  // Shown again when the panel is opened anew.
  show_again();
  EXPECT_EQ(shown_folder(), chosen.string());
  EXPECT_EQ(note_text(), "");

  // Cancelled: nothing changes and nothing is said.
  const auto cancelled = choose({});
  ASSERT_TRUE(cancelled.shown) << "no folder dialog showed";
  EXPECT_EQ(cancelled.start_folder, chosen.string());
  EXPECT_EQ(shown_folder(), chosen.string());
  EXPECT_EQ(error_text(), "");
  EXPECT_EQ(note_text(), "");
  EXPECT_EQ(stored_folder(), chosen.string());

  // Open hands the folder in force to the desktop's opener.
  click("Open");
  await_idle();
  const auto opened_by = std::chrono::steady_clock::now() + 20s;
  while (slurp(opened_) != chosen.string() + "\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), opened_by) << slurp(opened_);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(error_text(), "");

  // Back to the default: shown, no folder stored, and the next recording goes there.
  click("Use the default folder");
  await_idle();
  EXPECT_EQ(shown_folder(), default_folder.string());
  EXPECT_EQ(folder_line().rfind("The default folder, ", 0), 0u) << folder_line();
  EXPECT_EQ(note_text(), "Recordings started from now on are kept in the default folder.");
  EXPECT_TRUE(disabled("Use the default folder"));
  EXPECT_EQ(stored_folder(), json());
  const std::string second = record_a_second();
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(segments_in(default_folder / second).empty()) << (default_folder / second);
  EXPECT_FALSE(fs::exists(chosen / second));
  // The earlier recording's audio stays where it was made.
  EXPECT_FALSE(segments_in(chosen / first).empty());
  snapshot("settings-recording-folder-default.png");
}

TEST_F(RecordingFolderPage, FoldersThatCannotBeUsedAreSaidUnderTheButtons) {
  UnwritableFolder locked(dir_.path() / "Locked");
  if (!locked.made) GTEST_SKIP() << "no folder can be made unwritable for this process here";
  start_desktop();
  show_settings("Recording");
  const fs::path default_folder = data_dir() / "audio";
  const std::string error_under_buttons =
      "return String(" + button("Choose…") + ".closest('.actions').nextElementSibling === " +
      part(".error") + ");";

  // Refused by the core: its words under the buttons, the folder in force still shown and kept.
  const auto seen = choose(locked.path());
  ASSERT_TRUE(seen.shown) << "no folder dialog showed";
  EXPECT_EQ(error_text(), "Cannot write to the recording folder: " + locked.path().string());
  EXPECT_EQ(page(error_under_buttons), "true");
  EXPECT_EQ(note_text(), "");
  EXPECT_EQ(shown_folder(), default_folder.string());
  EXPECT_EQ(stored_folder(), json());
  EXPECT_TRUE(fs::is_empty(locked.path())) << "the write probe was left behind";
  snapshot("settings-recording-folder-refused.png");

  // A folder chosen and then deleted outside the program: the panel says so when shown, Open is
  // refused without starting the opener, and a new choice clears the refusal.
  const fs::path gone = dir_.path() / "Removable disk";
  fs::create_directories(gone);
  choose(gone);
  EXPECT_EQ(error_text(), "");
  EXPECT_EQ(shown_folder(), gone.string());
  fs::remove_all(gone);
  show_again();
  EXPECT_EQ(shown_folder(), gone.string());
  EXPECT_EQ(folder_line(),
            "A folder you chose. It cannot be found: recordings cannot start until it is back (a "
            "disk plugged in again) or another folder is chosen.");
  EXPECT_EQ(page("return " + part("[data-folder=state]") + ".className;"), "warning");
  click("Open");
  await_idle();
  EXPECT_EQ(error_text(), "Recording folder is unavailable: " + gone.string());
  EXPECT_EQ(page(error_under_buttons), "true");
  EXPECT_FALSE(fs::exists(opened_)) << "the opener was started: " << slurp(opened_);
  snapshot("settings-recording-folder-gone.png");

  // Back to the default, whose opening the opener refuses: its failure is said, and the folder
  // stays shown as it is.
  click("Use the default folder");
  await_idle();
  EXPECT_EQ(error_text(), "");
  EXPECT_EQ(shown_folder(), default_folder.string());
  std::ofstream(browser_status_, std::ios::trunc) << "1";
  click("Open");
  await_idle();
  EXPECT_EQ(error_text(), "Could not open the recording folder");
  // The opener tries its handler more than once before it gives up; each time with the folder.
  const std::string asked = slurp(opened_);
  EXPECT_FALSE(asked.empty());
  for (std::size_t at = 0, end; at < asked.size(); at = end + 1) {
    end = asked.find('\n', at);
    ASSERT_NE(end, std::string::npos) << asked;
    EXPECT_EQ(asked.substr(at, end - at), default_folder.string()) << asked;
  }
  EXPECT_EQ(shown_folder(), default_folder.string());
  EXPECT_EQ(folder_line().rfind("The default folder, ", 0), 0u) << folder_line();
}

}  // namespace recording_folder_page
}  // namespace harkwell_desktop::window_testing
