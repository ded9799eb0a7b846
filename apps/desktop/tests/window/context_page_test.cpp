// Context through the page's own controls: a project edited with sources picked in the real GTK
// dialog (files and folders), a recording's context editor kept current by "context" events and
// reloaded by a stale answer, a running recording's edit placed at its position, and the limit
// of documents one phase offers.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stored_recording.hpp"
#include "chooser_answer.hpp"
#include "window_fixture.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/start_options.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/timer.hpp"

namespace harkwell_desktop::window_testing::context_page {

using json = nlohmann::json;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `count` small text documents in a new folder.
fs::path folder_of_documents(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i)
    write_text(folder / ("note" + std::to_string(i) + ".txt"), "Note number " + std::to_string(i));
  return folder;
}

// Answers the next source dialog from the test thread: opens the folder of the paths, selects
// them as a user's ctrl-clicks would, and accepts once the chooser holds exactly them. (The
// chooser's own select call moves its cursor to the row, which drops the rows selected before,
// so rows are selected in its file list directly once the folder has loaded.)
class ChooserAnswer {
 public:
  explicit ChooserAnswer(std::vector<fs::path> paths)
      : paths_(std::move(paths)), thread_([this] { answer(); }) {}
  ~ChooserAnswer() { done(); }
  // Whether the dialog was accepted with every path selected.
  bool done() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

 private:
  // The chooser's list of files: the tree view whose rows hold their file in one column.
  struct FileList {
    GtkTreeView* view = nullptr;
    int column = -1;
  };
  static void find_file_list(GtkWidget* widget, gpointer out) {
    auto* list = static_cast<FileList*>(out);
    if (list->view) return;
    if (GTK_IS_TREE_VIEW(widget)) {
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
      for (int c = 0; model && c < gtk_tree_model_get_n_columns(model); ++c) {
        if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) {
          *list = {GTK_TREE_VIEW(widget), c};
          return;
        }
      }
    }
    if (GTK_IS_CONTAINER(widget))
      gtk_container_forall(GTK_CONTAINER(widget), find_file_list, out);
  }

  // Selects the rows of the paths and unselects the others (the chooser selects its first row
  // when a folder loads).
  void select_rows(GtkWidget* dialog) {
    FileList list;
    find_file_list(dialog, &list);
    if (!list.view) return;
    GtkTreeModel* model = gtk_tree_view_get_model(list.view);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(list.view);
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
      GFile* file = nullptr;
      gtk_tree_model_get(model, &row, list.column, &file, -1);
      if (!file) continue;
      gchar* path = g_file_get_path(file);
      const bool wanted =
          path && std::find(paths_.begin(), paths_.end(), fs::path(path)) != paths_.end();
      if (wanted) gtk_tree_selection_select_iter(selection, &row);
      else gtk_tree_selection_unselect_iter(selection, &row);
      g_free(path);
      g_object_unref(file);
    }
  }

  // One look at the dialog on the UI thread: false once it is gone after being seen.
  bool step() {
    return UiThread::get().run([this] {
      GtkWidget* dialog = shown_file_chooser();
      if (!dialog) return !seen_;
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      const std::string parent = paths_.front().parent_path().string();
      if (!seen_) {
        if (!testing::path_bar_settled(dialog)) return true;
        seen_ = true;
        gtk_file_chooser_set_current_folder(chooser, parent.c_str());
        return true;
      }
      select_rows(dialog);
      // A folder chooser with nothing selected answers its current folder: compare the names.
      std::vector<std::string> selected;
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) selected.emplace_back(static_cast<char*>(f->data));
      g_slist_free_full(files, g_free);
      std::vector<std::string> wanted;
      for (const auto& p : paths_) wanted.push_back(p.string());
      std::sort(selected.begin(), selected.end());
      std::sort(wanted.begin(), wanted.end());
      if (selected == wanted) {
        accepted_ = true;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      }
      return true;
    });
  }

  void answer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && step())
      std::this_thread::sleep_for(50ms);
    if (accepted_) return;
    // Not answered in time: cancel, so the command (and the test) goes on.
    UiThread::get().run([] {
      if (GtkWidget* dialog = shown_file_chooser()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
  }

  std::vector<fs::path> paths_;
  bool seen_ = false;
  bool accepted_ = false;
  std::thread thread_;
};

class ContextPageTest : public WindowTest {
 protected:
  json ok(const std::string& name, const json& args) {
    const auto answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.value("ok", json());
  }
  std::string refusal(const std::string& name, const json& args) {
    const auto answer = invoke(name, args);
    return answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>()
                                                                   : answer.dump();
  }
  void show_view(const std::string& view) {
    page("document.querySelector('#nav button[data-view=\"" + view + "\"]').click(); return 'ok';");
  }
  // Clicks the button with this text inside the element `scope` selects (waiting for it).
  void click(const std::string& scope, const std::string& text) {
    ASSERT_TRUE(page_until("const b = [...document.querySelectorAll(" + json(scope + " button").dump() +
                           ")].find((x) => x.textContent === " + json(text).dump() +
                           "); if (!b) return 'false'; b.click(); return 'true';"))
        << scope << " / " << text;
  }
  std::string text_of(const std::string& selector) {
    return page("const el = document.querySelector(" + json(selector).dump() +
                "); return el ? el.textContent : '(none)';");
  }
};

// The project editor of the settings: sources from the dialog (two files, then two folders),
// saved, previewed, refused when stale (which reloads what it shows), saved again and deleted.
TEST_F(ContextPageTest, ProjectEditorTakesDialogSourcesAndReloadsWhenStale) {
  start_desktop();
  const auto docs = dir_.path() / "docs";
  fs::create_directories(docs);
  std::string note = "# Board notes\n";
  while (note.size() < 6000) note += "The budget line stays as agreed.\n";
  write_text(docs / "notes.md", note);
  write_text(docs / "agenda.txt", "Agenda: hiring, budget.");
  const auto first = folder_of_documents(dir_.path() / "folders" / "first", 2);
  const auto second = folder_of_documents(dir_.path() / "folders" / "second", 1);

  show_settings("Context projects");
  const std::string panel = ".context-panel";
  const std::string paths = "[...document.querySelectorAll('.context-project-editor .context-sources .path')]"
                            ".map((p) => p.textContent).join('|')";
  {
    ChooserAnswer dialog({docs / "agenda.txt", docs / "notes.md"});
    click(panel, "Add files…");
    EXPECT_TRUE(dialog.done());
  }
  ASSERT_TRUE(page_until("return String(" + paths + ".split('|').length === 2);"))
      << page("return " + paths + ";");
  {
    ChooserAnswer dialog({first, second});
    click(panel, "Add folder…");
    EXPECT_TRUE(dialog.done());
  }
  ASSERT_TRUE(page_until("return String(" + paths + ".split('|').length === 4);"))
      << page("return " + paths + ";");
  // The dialog answers in its own order; what the page shows is exactly what it answered.
  auto shown = page("return " + paths + ";");
  for (const auto& p : {docs / "agenda.txt", docs / "notes.md", first, second})
    EXPECT_NE(shown.find(p.string()), std::string::npos) << p << " in " << shown;

  page(R"(
    const form = document.querySelector('.context-project-editor');
    form.querySelector('input[aria-label="Project name"]').value = '  Board  ';
    form.querySelector('textarea').value = 'Name the owners.';
    form.requestSubmit();
    return 'ok';
  )");
  const std::string listed =
      "[...document.querySelectorAll('.context-projects li')].map((l) => l.textContent).join('|')";
  ASSERT_TRUE(page_until("return String(" + listed + ".startsWith('Board · revision 1 · 5 documents'));"))
      << page("return " + listed + ";");
  auto projects = ok("context_projects", json::object());
  ASSERT_EQ(projects.size(), 1u);
  const std::string id = projects[0]["id"];
  EXPECT_EQ(projects[0]["prompt"]["instructions"], "Name the owners.");
  EXPECT_EQ(projects[0]["sources"].size(), 4u);

  // The saved project stays in the editor; its long note previews cut to 4,000 characters.
  page(R"(
    const item = [...document.querySelectorAll('.context-project-editor .context-documents li')]
      .find((li) => li.querySelector('.name').textContent === 'notes.md');
    item.querySelector('button').click();
    return 'ok';
  )");
  ASSERT_TRUE(page_until(
      "const pre = document.querySelector('.context-project-editor .context-preview:not([hidden])');"
      "return String(pre !== null && pre.textContent.length === 4000 && pre.textContent.startsWith('# Board notes'));"));

  // Someone else saves first: the page's save is refused and the editor shows the stored project.
  ok("save_context_project", {{"input", {{"id", id}, {"name", "Board (theirs)"},
                                         {"sources", {(docs / "agenda.txt").string()}},
                                         {"expected_revision", 1}}}});
  page(R"(
    const form = document.querySelector('.context-project-editor');
    form.querySelector('input[aria-label="Project name"]').value = 'Mine';
    form.requestSubmit();
    return 'ok';
  )");
  ASSERT_TRUE(page_until(
      "const form = document.querySelector('.context-project-editor');"
      "return String(form.querySelector('.error').textContent === 'Context project changed. Reload and try again.'"
      " && form.querySelector('input[aria-label=\"Project name\"]').value === 'Board (theirs)');"))
      << text_of(".context-project-editor .error");
  EXPECT_EQ(page("return " + paths + ";"), (docs / "agenda.txt").string());
  page(R"(
    const form = document.querySelector('.context-project-editor');
    form.querySelector('input[aria-label="Project name"]').value = 'Mine';
    form.requestSubmit();
    return 'ok';
  )");
  ASSERT_TRUE(page_until("return String(" + listed + ".startsWith('Mine · revision 3 · 1 documentEdit'));"))
      << page("return " + listed + ";");

  click(".context-projects li[data-id=\"" + id + "\"]", "Delete");
  click(".context-projects li[data-id=\"" + id + "\"]", "Delete?");
  ASSERT_TRUE(page_until("return String(" + listed + " === 'No context projects yet.');"));
  EXPECT_EQ(ok("context_projects", json::object()), json::array());
}

// A recording's context editor: taking a project, leaving out one of its documents, an edit made
// elsewhere shown through its "context" event, and a stale save that reloads the editor.
TEST_F(ContextPageTest, RecordingEditorFollowsEventsAndReloadsWhenStale) {
  start_desktop();
  const auto docs = folder_of_documents(dir_.path() / "board", 2);
  const auto project = ok("save_context_project",
                          {{"input", {{"name", "Board"}, {"sources", {docs.string()}}}}});
  const std::string project_id = project["id"];
  const auto id = stored_recording(*engine_, "Review", 0, zc_core::RecordingFormat{}, {});

  show_view("recordings");
  click("#view-recordings .list-panel", "Refresh");
  ASSERT_TRUE(page_until(
      "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
      ".find((x) => x.querySelector('.name')?.textContent === 'Review');"
      "if (!b) return 'false'; b.click(); return 'true';"));
  const std::string phase = "document.querySelector('.recording-context [data-context=phase]')?.textContent";
  const std::string checked =
      "[...document.querySelectorAll('.recording-context .context-documents input:checked')].length";
  ASSERT_TRUE(page_until("return String(" + phase + " === 'From 0:00 · revision 1 · no project');"))
      << text_of(".recording-context");

  page("const form = document.querySelector('.recording-context form');"
       "form.querySelector('select[aria-label=\"Context project\"]').value = '" + project_id + "';"
       "form.requestSubmit(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + phase + " === 'From 0:00 · revision 2 · Board' && " +
                         checked + " === 2);"))
      << text_of(".recording-context");

  page(R"(
    const box = document.querySelectorAll('.recording-context .context-documents input')[1];
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    document.querySelector('.recording-context form').requestSubmit();
    return 'ok';
  )");
  ASSERT_TRUE(page_until("return String(" + phase + " === 'From 0:00 · revision 3 · Board' && " +
                         checked + " === 1);"))
      << text_of(".recording-context");
  auto stored = engine_->recording_context(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].documents.size(), 1u);
  EXPECT_EQ(stored[0].available_documents.size(), 2u);

  // An edit from elsewhere reaches the open editor only as a "context" event.
  ok("set_recording_context",
     {{"id", id}, {"edit", {{"expected_revision", 3}, {"project_id", project_id},
                            {"overrides", {{"instructions", "From elsewhere."}}}}}});
  const std::string typed = "document.querySelector('.recording-context textarea').value";
  ASSERT_TRUE(page_until("return String(" + phase + " === 'From 0:00 · revision 4 · Board' && " +
                         typed + " === 'From elsewhere.');"))
      << text_of(".recording-context");

  // A change stored without an event leaves the editor stale: its save is refused and reloads it.
  stored = engine_->recording_context(id);
  engine_->store()->commit_context_edit(id, stored[0].clone(), stored[0], 4, false);
  const std::string save_mine = R"(
    const form = document.querySelector('.recording-context form');
    form.querySelector('textarea').value = 'Mine.';
    form.requestSubmit();
    return 'ok';
  )";
  page(save_mine);
  ASSERT_TRUE(page_until(
      "return String(document.querySelector('.recording-context .error').textContent === "
      "'Recording context changed. Reload and try again.' && " + phase +
      " === 'From 0:00 · revision 5 · Board');"))
      << text_of(".recording-context");
  page(save_mine);
  ASSERT_TRUE(page_until("return String(" + phase + " === 'From 0:00 · revision 6 · Board');"))
      << text_of(".recording-context");
  stored = engine_->recording_context(id);
  EXPECT_EQ(stored[0].overrides.instructions, std::optional<std::string>("Mine."));
  EXPECT_EQ(stored[0].prompt.instructions, "Mine.");
  EXPECT_EQ(stored[0].documents.size(), 1u) << "the documents left out stay out";
}

// A running recording: a past phase cannot be named, and an edit starts where the recording is
// when its session takes it; after the end the first phase is edited by its start.
TEST_F(ContextPageTest, ALiveEditStartsAtTheRecordingPosition) {
  capture_->add_microphone({"context-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"context-mic"};
  options.summary_mode = zc_core::SummaryMode::kOff;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto id = engine_->start_session_opts(options).row.id;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (capture_->running("context-mic") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the microphone never started";
    std::this_thread::sleep_for(10ms);
  }
  // Two seconds reach the session's queue before the edit does.
  capture_->play("context-mic", std::vector<float>(32000, 0.05f), 16000);
  ASSERT_TRUE(capture_->wait_played("context-mic", 20s));

  EXPECT_EQ(refusal("set_recording_context",
                    {{"id", id}, {"edit", {{"expected_revision", 1}, {"start_ms", 0}}}}),
            "Edit the past phase after recording ends");
  const auto phase = ok("set_recording_context",
                        {{"id", id}, {"edit", {{"expected_revision", 1},
                                               {"overrides", {{"instructions", "From here on."}}}}}});
  EXPECT_EQ(phase["start_ms"], 2000) << phase.dump();
  EXPECT_EQ(phase["prompt"]["instructions"], "From here on.");
  auto phases = ok("recording_context", {{"id", id}});
  ASSERT_EQ(phases.size(), 2u) << phases.dump();
  EXPECT_EQ(phases[0]["start_ms"], 0);
  EXPECT_EQ(phases[1], phase);
  // The last phase is now the new one: an edit against the first one's revision is stale.
  EXPECT_EQ(refusal("set_recording_context", {{"id", id}, {"edit", {{"expected_revision", 1}}}}),
            "Recording context changed. Reload and try again.");

  engine_->stop_session(id, "user");
  while (engine_->is_active(id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline + 20s) << "the recording did not end";
    std::this_thread::sleep_for(10ms);
  }
  const auto past = ok("set_recording_context",
                       {{"id", id}, {"edit", {{"expected_revision", phases[0]["revision"]},
                                              {"start_ms", 0},
                                              {"overrides", {{"instructions", "Before."}}}}}});
  EXPECT_EQ(past["start_ms"], 0);
  phases = ok("recording_context", {{"id", id}});
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0]["prompt"]["instructions"], "Before.");
  EXPECT_EQ(phases[1]["prompt"]["instructions"], "From here on.");
}

// A recording whose queue is full takes a live edit in its turn: the command waits for room
// instead of giving up on a recording that still runs. Only a session that no longer reads its
// queue ends the edit with "Recording has ended".
TEST_F(ContextPageTest, ALiveEditWaitsForRoomInTheRecordingsQueue) {
  namespace session = zc_engine::session;
  start_desktop();
  const auto id = stored_recording(*engine_, "Queued", 0, zc_core::RecordingFormat{}, {});
  session::SessionSpec spec;
  spec.id = id;
  spec.folder = dir_.path() / "queued";
  spec.capture_kind = session::CaptureKind::mic;
  spec.format = {16000, 16};
  auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(1);
  std::optional<zc_runtime::QueueReceiver<session::SessionMsg>> queue(std::move(rx));
  auto running = std::make_shared<session::SessionHandle>(spec, std::move(tx));
  running->offer(session::msg::Status{"capturing", std::nullopt});  // the queue is full
  engine_->register_session(running);

  const std::string call = "ipc.invoke('set_recording_context', {id: " + json(id).dump() +
                           ", edit: {expected_revision: 1, overrides: {instructions: 'Waited.'}}})"
                           ".then((v) => ({ok: v}), (e) => ({error: e.message}))";
  page("window.__queued = " + call + "; return 'sent';");
  // The session reads its queue again: first what filled it, then the edit, which it answers
  // as a session commits it (here at 1.5 s).
  using Taken = std::optional<session::SessionMsg>;
  // Within a cap, so that an edit that never comes fails the test instead of hanging it.
  auto take = [this, &queue]() -> Taken {
    return rt_.block_on([&queue]() -> boost::asio::awaitable<Taken> {
      auto receive = queue->receive();
      auto taken = co_await zc_runtime::with_timeout(std::move(receive), std::chrono::seconds(20));
      co_return taken;
    });
  };
  // The command waits for room: its send is parked on the full queue.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (queue->parked_waiters() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the edit did not wait for room: " << page("return JSON.stringify(await window.__queued);");
    std::this_thread::sleep_for(5ms);
  }
  const Taken first = take();
  ASSERT_TRUE(first && std::holds_alternative<session::msg::Status>(*first));
  Taken second = take();
  ASSERT_TRUE(second && std::holds_alternative<session::msg::CommitContext>(*second))
      << "the edit never reached the recording: "
      << page("return JSON.stringify(await window.__queued);");
  auto& edit = std::get<session::msg::CommitContext>(*second);
  ASSERT_TRUE(edit.edit);
  EXPECT_EQ(edit.edit->phase.overrides.instructions, "Waited.");
  EXPECT_EQ(edit.edit->expected_revision, 1u);
  auto stored = edit.edit->phase.clone();
  stored.start_ms = 1500;
  stored.revision = 2;
  edit.reply.send(session::Result<zc_core::context::ContextPhase>(stored.clone()));
  const auto answered = json::parse(page("return JSON.stringify(await window.__queued);"));
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["start_ms"], 1500);
  EXPECT_EQ(answered["ok"]["revision"], 2);

  // The session stops reading (the recording is finishing): the edit is refused, nothing stored.
  queue.reset();
  EXPECT_EQ(refusal("set_recording_context", {{"id", id}, {"edit", {{"expected_revision", 1}}}}),
            "Recording has ended");
  engine_->forget(id);
  EXPECT_EQ(ok("recording_context", {{"id", id}}).size(), 1u);
}

// A phase offers at most 100 documents: what the project brings counts with what an edit adds.
TEST_F(ContextPageTest, APhaseOffersAtMostAHundredDocuments) {
  start_desktop();
  const auto sixty = folder_of_documents(dir_.path() / "sixty", 60);
  const auto project = ok("save_context_project",
                          {{"input", {{"name", "Sixty"}, {"sources", {sixty.string()}}}}});
  const auto id = stored_recording(*engine_, "Many", 0, zc_core::RecordingFormat{}, {});
  auto phase = ok("set_recording_context",
                  {{"id", id}, {"edit", {{"expected_revision", 1}, {"project_id", project["id"]}}}});
  ASSERT_EQ(phase["available_documents"].size(), 60u);

  const auto forty_one = folder_of_documents(dir_.path() / "forty-one", 41);
  EXPECT_EQ(refusal("set_recording_context",
                    {{"id", id}, {"edit", {{"expected_revision", 2}, {"project_id", project["id"]},
                                           {"sources", {forty_one.string()}}}}}),
            "Select up to 100 context documents");
  fs::remove(forty_one / "note40.txt");
  phase = ok("set_recording_context",
             {{"id", id}, {"edit", {{"expected_revision", 2}, {"project_id", project["id"]},
                                    {"sources", {forty_one.string()}}}}});
  EXPECT_EQ(phase["available_documents"].size(), 100u);
  EXPECT_EQ(phase["documents"].size(), 100u);
}

class ContextDialogTest : public ContextPageTest {};

// A path the dialog answers that is not UTF-8 (Linux allows any bytes but '/' and NUL).
TEST_F(ContextDialogTest, APathThatIsNotUtf8IsRefused) {
  start_desktop();
  const auto bad = dir_.path() / "picks" / "bad\xff-folder";
  fs::create_directories(bad);
  ChooserAnswer dialog({bad});
  EXPECT_EQ(refusal("choose_context_sources", {{"folder", true}}), "The path is not valid UTF-8");
  EXPECT_TRUE(dialog.done());
}

}  // namespace harkwell_desktop::window_testing::context_page
