// The GTK dialogs and clipboard under a private X server: the UI thread runs GTK's main loop,
// commands call from other threads. xclip reads what was copied while the program runs.
#include <gtk/gtk.h>

#include <future>

#include "chooser_answer.hpp"
#include "files_fixture.hpp"
#include "gtk_thread.hpp"
#include "harkwell_desktop/recording_files/text_commands.hpp"
#include "harkwell_desktop/save_dialog.hpp"
#include "harkwell_desktop/shell/gtk_ui.hpp"

namespace harkwell_desktop::files_testing {
namespace {

namespace fs = std::filesystem;

// The shell's GTK half, the rest as the scripted shell.
class GtkShell final : public Shell {
 public:
  void apply_menus(l10n::Lang) override {}
  std::optional<TabRecording> tab_recording(const std::string&) override { return std::nullopt; }
  TabControlOutcome tab_control(const std::string&, const std::string&,
                                const nlohmann::json&) override {
    return TabControlOutcome::no_tab_recording;
  }
  std::optional<std::vector<std::string>> open_many(const OpenManyDialog&) override {
    return std::nullopt;
  }
  std::optional<fs::path> open_file(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<std::string> save_file(const SaveFileDialog& d) override {
    return gtk_ui::save_file(d);
  }
  std::optional<std::string> pick_folder(const FolderDialog& d) override {
    return gtk_ui::pick_folder(d);
  }
  // The test's own folder when given, so that no dialog starts in the process's working folder.
  std::optional<fs::path> downloads_dir() override {
    // Falls back to gtk_ui's lookup when the field is unset, as in the local shell of
    // RealSaveDialogExportsTheText, which names its starting folder in the request instead.
    return downloads ? downloads : gtk_ui::downloads_dir();
  }
  bool copy_text(const std::string& text) override { return gtk_ui::copy_text(text); }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  fs::path cache_dir() override { return {}; }

  std::optional<fs::path> downloads;
};

// Reads the selection from a separate process. Under X11 the program that owns the clipboard hands
// its content over on request, so GTK's main loop has to be running while xclip asks. If xclip
// prints nothing, the result is an empty string.
std::string xclip_clipboard() {
  std::string out;
  FILE* p = ::popen("xclip -o -selection clipboard 2>/dev/null", "r");
  char buf[1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct GtkUiTest : FilesTest {
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test here runs without the GTK thread.
    if (testing::GtkThread::get() == nullptr) GTEST_SKIP() << "no X server";
    auto shell = std::make_shared<GtkShell>();
    // Set before the pointer is moved into the state, since the local variable is empty after
    // that.
    shell->downloads = out_ / "Downloads";
    fs::create_directories(*shell->downloads);
    state_.shell = std::move(shell);
    start_with_lang("en");
  }
};

TEST_F(GtkUiTest, CopiedTranscriptIsOnTheClipboard) {
  const auto id = add_recording("Call");
  // The second line starts at 61000 ms, which is 61 s and is copied as [01:01].
  add_lines(id, {{0, 1000, "你好 world", std::nullopt}, {61000, 62000, "next", std::nullopt}});
  copy_recording_text(state_, id, recording_files::TextPart::Transcript);
  EXPECT_EQ(xclip_clipboard(), "[00:00] 你好 world\n[01:01] next");
}

// Plain copies of what the dialog showed, so the test thread can compare them without calling GTK,
// even after the dialog is gone.
struct Shown {
  std::string title;
  std::string name;
  std::string filter;
  bool confirms_overwrite = false;
};

// Answers the next file chooser on the UI thread once it is mapped: records what it shows, types
// `name` and accepts.
std::future<Shown> answer_next_dialog(const std::string& name) {
  // Shared by the timer callback and the destroy handler. The callback owns it and deletes it in
  // the tick that returns G_SOURCE_REMOVE.
  struct Job {
    std::string name;
    std::promise<Shown> shown;
    GtkWidget* dialog = nullptr;  // the one it answers, referenced
    // Set by the destroy handler, so the next tick stops without asking the widget whether it is
    // visible.
    bool closed = false;
  };
  auto* job = new Job{name, {}};
  // Taken before the timer starts: from then on the job belongs to the UI thread, which may
  // already have deleted it.
  auto future = job->shown.get_future();
  g_timeout_add(
      10,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        if (!job->dialog) {
          job->dialog = testing::take_shown_chooser(job);
          // No chooser is up yet, so look again in 10 ms.
          if (!job->dialog) return G_SOURCE_CONTINUE;
          // The handler gets the job as its data, which lets the final tick disconnect it by that
          // pointer. Left connected, it could write to a deleted job.
          g_signal_connect(job->dialog, "destroy",
                           G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             static_cast<Job*>(p)->closed = true;
                           }),
                           job);
          auto* chooser = GTK_FILE_CHOOSER(job->dialog);
          Shown s;
          s.title = gtk_window_get_title(GTK_WINDOW(job->dialog));
          // GTK returns a newly allocated string here, hence the g_free after the copy.
          gchar* current = gtk_file_chooser_get_current_name(chooser);
          s.name = current;
          g_free(current);
          if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser))
            s.filter = gtk_file_filter_get_name(f);
          s.confirms_overwrite = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
          gtk_file_chooser_set_current_name(chooser, job->name.c_str());
          // Fulfilled once, in the tick that finds the dialog; later ticks skip this block because
          // job->dialog is set.
          job->shown.set_value(s);
        }
        // Accepting is asked for again on each tick until the dialog is hidden or destroyed; then
        // the handler, the reference and the job go, in that order.
        if (job->closed || !gtk_widget_get_visible(job->dialog)) {
          g_signal_handlers_disconnect_by_data(job->dialog, job);
          g_object_unref(job->dialog);
          delete job;
          return G_SOURCE_REMOVE;
        }
        testing::request_accept(job->dialog);
        return G_SOURCE_CONTINUE;
      },
      job);
  return future;
}

TEST_F(GtkUiTest, RealSaveDialogExportsTheText) {
  const auto id = add_recording("Call");
  add_lines(id, {{0, 1000, "hello", std::nullopt}});
  const fs::path downloads = out_ / "Downloads";
  // Armed before the dialog opens, because save_file returns only with the answer and this thread
  // could not type it then.
  auto shown = answer_next_dialog("chosen");
  GtkShell shell;
  SaveFileDialog d;
  d.title = "Save transcript";
  d.file_name = "Call - Transcript.txt";
  d.filter_name = "Text";
  d.extension = "txt";
  d.start_dir = downloads;
  // The shell hands back the typed name without an extension; export_recording_text below yields
  // "via-command.txt" for "via-command".
  const auto answer = shell.save_file(d);
  const Shown s = shown.get();
  EXPECT_EQ(s.title, "Save transcript");
  EXPECT_EQ(s.name, "Call - Transcript.txt");
  EXPECT_EQ(s.filter, "Text");
  EXPECT_TRUE(s.confirms_overwrite);
  ASSERT_TRUE(answer);
  // The name typed lands in the starting folder.
  EXPECT_EQ(dialog_path(*answer), downloads / "chosen");

  // Through the command on a pool thread: the appended extension is written.
  auto shown2 = answer_next_dialog("via-command");
  const auto saved = rt_.block_on(export_recording_text(
      state_, id, recording_files::TextPart::Transcript, "txt", std::nullopt, std::nullopt));
  const Shown s2 = shown2.get();
  EXPECT_EQ(s2.name, "Call - Transcript.txt");
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::path(*saved), downloads / "via-command.txt");
  EXPECT_EQ(read_file(*saved), "Call - Transcript\n\n[00:00] hello\n");
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
