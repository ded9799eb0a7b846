// The GTK dialogs and clipboard under a private X server: the UI thread runs GTK's main loop,
// commands call from other threads. xclip reads what was copied while the program runs.
#include <gtk/gtk.h>

#include <future>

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
  std::optional<fs::path> downloads_dir() override { return gtk_ui::downloads_dir(); }
  bool copy_text(const std::string& text) override { return gtk_ui::copy_text(text); }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  fs::path cache_dir() override { return {}; }
};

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
    if (testing::GtkThread::get() == nullptr) GTEST_SKIP() << "no X server";
    state_.shell = std::make_shared<GtkShell>();
    start_with_lang("en");
  }
};

TEST_F(GtkUiTest, CopiedTranscriptIsOnTheClipboard) {
  const auto id = add_recording("Call");
  add_lines(id, {{0, 1000, "你好 world", std::nullopt}, {61000, 62000, "next", std::nullopt}});
  copy_recording_text(state_, id, recording_files::TextPart::Transcript);
  EXPECT_EQ(xclip_clipboard(), "[00:00] 你好 world\n[01:01] next");
}

struct Shown {
  std::string title;
  std::string name;
  std::string filter;
  bool confirms_overwrite = false;
};

// Answers the next file chooser on the UI thread once it is mapped: records what it shows, types
// `name` and accepts.
std::future<Shown> answer_next_dialog(const std::string& name) {
  struct Job {
    std::string name;
    std::promise<Shown> shown;
    bool answered = false;
    GtkWidget* dialog = nullptr;  // the one it answers, compared only
  };
  auto* job = new Job{name, {}};
  auto future = job->shown.get_future();
  g_timeout_add(
      10,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
              (!job->dialog || job->dialog == w->data))
            dialog = GTK_WIDGET(w->data);
        g_list_free(windows);
        if (!dialog) {
          if (!job->answered) return G_SOURCE_CONTINUE;
          delete job;  // answered and closed
          return G_SOURCE_REMOVE;
        }
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (!job->answered) {
          Shown s;
          s.title = gtk_window_get_title(GTK_WINDOW(dialog));
          gchar* current = gtk_file_chooser_get_current_name(chooser);
          s.name = current;
          g_free(current);
          if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser))
            s.filter = gtk_file_filter_get_name(f);
          s.confirms_overwrite = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
          gtk_file_chooser_set_current_name(chooser, job->name.c_str());
          job->shown.set_value(s);
          job->answered = true;
          job->dialog = dialog;
        }
        // As a double click on the name does: the chooser's widget asks its dialog to answer. A
        // chooser still setting itself up ignores the request, so it is repeated until it closes.
        GtkWidget* widget = nullptr;
        GList* children = gtk_container_get_children(
            GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
        for (GList* c = children; c; c = c->next)
          if (GTK_IS_FILE_CHOOSER_WIDGET(c->data)) widget = GTK_WIDGET(c->data);
        g_list_free(children);
        if (widget) g_signal_emit_by_name(widget, "response-requested");
        return G_SOURCE_CONTINUE;
      },
      job);
  return future;
}

TEST_F(GtkUiTest, RealSaveDialogExportsTheText) {
  const auto id = add_recording("Call");
  add_lines(id, {{0, 1000, "hello", std::nullopt}});
  const fs::path downloads = out_ / "Downloads";
  fs::create_directories(downloads);
  auto shown = answer_next_dialog("chosen");
  GtkShell shell;
  SaveFileDialog d;
  d.title = "Save transcript";
  d.file_name = "Call - Transcript.txt";
  d.filter_name = "Text";
  d.extension = "txt";
  d.start_dir = downloads;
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
  EXPECT_TRUE(saved->ends_with("/via-command.txt")) << *saved;
  EXPECT_EQ(read_file(*saved), "Call - Transcript\n\n[00:00] hello\n");
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
