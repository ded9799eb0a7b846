// Context projects and a recording's context through the page: projects over real reference
// documents, the edit procedure on a stored recording, and the source dialog answered in GTK.
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stored_recording.hpp"
#include "chooser_answer.hpp"
#include "window_fixture.hpp"

// From the reference documents of the test support (its header brings a TempDir of its own).
namespace zc_test {
// These two are declared by hand, so their parameter lists must match the definitions in the test
// support: a mismatch shows up only when the test program is linked.
std::string make_pdf(const std::vector<std::string>& pages);
std::string make_docx(const std::string& body);
}  // namespace zc_test

namespace harkwell_desktop::window_testing {
namespace {

using json = nlohmann::json;

void write_context_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the whole file is on disk when
  // the function returns. Binary mode keeps the bytes of the PDF and DOCX as they were built.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The PDF's two pages, joined by a line feed (the extractor keeps its own line ends).
bool pdf_pages_in_order(const std::string& text) {
  // The line feed is part of the search, so page two has to begin a line. "Minutes page
  // one\n\nMinutes page two" passes, while the same pages joined by a space fail.
  const auto second = text.find("\nMinutes page two");
  return text.rfind("Minutes page one", 0) == 0 && second != std::string::npos;
}

std::string error_of(const json& answer) {
  // An answer without "error" reads as null here and gives "", as does an error that is not a
  // string. A command that succeeds by mistake therefore fails the comparison with the expected
  // message instead of throwing.
  return answer.value("error", json()).is_string() ? answer["error"].get<std::string>() : "";
}

// Shared ground for the context tests. Documents go into the fixture's own directory; commands
// meant to succeed go through ok(), and refusals through error_of(invoke(...)).
class ContextCommandsTest : public WindowTest {
 protected:
  // Reference files: a long note (more than a preview holds), a two-page PDF and a DOCX.
  std::vector<std::string> write_documents() {
    const auto docs = dir_.path() / "docs";
    std::filesystem::create_directories(docs);
    // 14 bytes of heading plus 143 lines of 42 bytes make 6020, well past the 4,000 a preview
    // keeps. The text is plain ASCII, so bytes and characters count the same.
    std::string note = "# Board notes\n";
    while (note.size() < 6000) note += "The budget line stays as agreed in March.\n";
    write_context_file(docs / "notes.md", note);
    write_context_file(docs / "minutes.pdf",
                               zc_test::make_pdf({"Minutes page one", "Minutes page two"}));
    write_context_file(
        docs / "plan.docx",
        zc_test::make_docx("<w:p><w:r><w:t>Plan for the quarter</w:t></w:r></w:p>"));
    // The tests pick files by position: 0 is the note, 1 the PDF, 2 the DOCX. Keep this order when
    // adding documents.
    return {(docs / "notes.md").string(), (docs / "minutes.pdf").string(),
            (docs / "plan.docx").string()};
  }

  // A failed command is recorded but does not stop the test: the caller gets null and goes on.
  // Callers that index into the result or convert it should assert its shape first.
  json ok(const std::string& name, const json& args) {
    const auto answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.value("ok", json());
  }
};

TEST_F(ContextCommandsTest, ProjectsAreSavedRevisedPreviewedAndDeleted) {
  start_desktop();
  const auto sources = write_documents();
  EXPECT_EQ(ok("context_projects", json::object()), json::array());

  // The name is sent with blanks around it and the note is listed twice, so the checks below cover
  // trimming (to "Board") and dropping duplicates (three sources, two documents).
  auto project = ok("save_context_project",
                    {{"input", {{"name", "  Board  "}, {"sources", {sources[0], sources[1],
                                                                    sources[0]}}}}});
  ASSERT_TRUE(project.is_object());
  EXPECT_EQ(project["name"], "Board");
  EXPECT_EQ(project["revision"], 1);
  ASSERT_EQ(project["documents"].size(), 2u) << project.dump();
  const std::string id = project["id"];

  // Previews: the long note is cut to 4,000 characters, the PDF's pages joined by line feeds.
  for (const auto& document : project["documents"]) {
    const auto preview = ok("preview_context_document",
                            {{"projectId", id}, {"documentId", document["id"]}});
    ASSERT_TRUE(preview.is_string());
    const auto text = preview.get<std::string>();
    // The branch goes by name, so the check does not depend on the order in which the project
    // lists its documents.
    if (document["name"] == "notes.md") {
      EXPECT_EQ(text.size(), 4000u);
      EXPECT_EQ(text.rfind("# Board notes", 0), 0u);
    } else {
      EXPECT_TRUE(pdf_pages_in_order(text)) << text;
    }
  }
  EXPECT_EQ(error_of(invoke("preview_context_document", {{"projectId", id}, {"documentId", "x"}})),
            "Document not found");
  // Both ids are unknown in this call, and the missing project is the one reported.
  EXPECT_EQ(error_of(invoke("preview_context_document",
                            {{"projectId", "gone"}, {"documentId", "x"}})),
            "Context project not found");

  // An edit against the revision last read wins once; the same revision again is stale.
  const json edit = {{"id", id}, {"name", "Board"}, {"sources", {sources[2]}},
                     {"expected_revision", 1}};
  // The edit replaces the whole source list: the note and the PDF go, and plan.docx is the one
  // document left. The stored revision moves from 1 to 2, so sending the same edit again, which
  // still expects 1, is refused.
  project = ok("save_context_project", {{"input", edit}});
  EXPECT_EQ(project["revision"], 2);
  ASSERT_EQ(project["documents"].size(), 1u);
  EXPECT_EQ(project["documents"][0]["name"], "plan.docx");
  EXPECT_EQ(error_of(invoke("save_context_project", {{"input", edit}})),
            "Context project changed. Reload and try again.");

  const std::string limit = "Enter a project name of up to 120 characters";
  struct Case {
    json input;
    std::string error;
  };
  // None of these inputs has an id, so each would create a project. The third expects revision 1
  // of a project that was never named, which is answered like a stale edit. 121 characters is the
  // first length over the limit; 120 is accepted below.
  const std::vector<Case> refused = {
      {{{"name", "   "}}, limit},
      {{{"name", std::string(121, 'n')}}, limit},
      {{{"name", "New"}, {"expected_revision", 1}},
       "Context project changed. Reload and try again."},
      {{{"name", "Rel"}, {"sources", {"docs/notes.md"}}}, "Enter an absolute file or folder path"},
      {{{"sources", json::array()}}, ""},  // no name: the reader's message
  };
  for (const auto& c : refused) {
    const auto answer = invoke("save_context_project", {{"input", c.input}});
    ASSERT_TRUE(answer.contains("error")) << c.input.dump() << " " << answer.dump();
    // An empty expected text means that some error must come back, whatever its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.input.dump();
    }
  }
  EXPECT_EQ(ok("save_context_project", {{"input", {{"name", std::string(120, 'n')}}}})["revision"],
            1);

  const auto listed = ok("context_projects", json::object());
  // Board and the project with the 120-character name: none of the refused inputs left a project
  // behind.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Board");
  EXPECT_EQ(ok("delete_context_project", {{"id", id}}), json());
  // Deleting an unknown id succeeds with null, just like a real deletion. The count below shows
  // that it removed nothing.
  EXPECT_EQ(ok("delete_context_project", {{"id", "no-such-project"}}), json());
  EXPECT_EQ(ok("context_projects", json::object()).size(), 1u);
}

// Follows one phase from revision 1 to 6. Each accepted edit must name the revision stored just
// before it and raises it by one, so adding or removing an edit here shifts all the numbers after
// it.
TEST_F(ContextCommandsTest, ARecordingsContextIsEditedAgainstItsRevision) {
  start_desktop();
  const auto sources = write_documents();
  const auto project = ok("save_context_project",
                          {{"input", {{"name", "Board"}, {"sources", {sources[0], sources[1]}}}}});
  const std::string project_id = project["id"];
  const auto id = stored_recording(*engine_, "Review", 1, zc_core::RecordingFormat{}, {});

  auto phases = ok("recording_context", {{"id", id}});
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0]["revision"], 1);
  EXPECT_EQ(error_of(invoke("recording_context", {{"id", "nope"}})), "Recording not found");

  // A hundred and one documents in one folder.
  const auto many = dir_.path() / "many";
  std::filesystem::create_directories(many);
  // 101 files are one more than a phase may offer, so choosing this folder must be refused.
  for (int i = 0; i < 101; ++i)
    write_context_file(many / ("doc" + std::to_string(i) + ".txt"), "text " +
                                                                              std::to_string(i));
  struct Case {
    json edit;
    std::string error;
  };
  // Apart from the second row, every edit names the current revision 1, so its refusal comes from
  // the other field and not from staleness. The second names 2 while 1 is stored.
  const std::vector<Case> refused = {
      {{{"expected_revision", 1}, {"start_ms", 5}}, "Context period no longer exists"},
      {{{"expected_revision", 2}}, "Recording context changed. Reload and try again."},
      {{{"expected_revision", 1}, {"document_ids", {"missing"}}},
       "Selected document is unavailable in this context"},
      {{{"expected_revision", 1}, {"project_id", "gone"}}, "Context project not found"},
      {{{"expected_revision", 1}, {"sources", {many.string()}}},
       "Select up to 100 context documents"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_of(invoke("set_recording_context", {{"id", id}, {"edit", c.edit}})), c.error)
        << c.edit.dump();
  EXPECT_EQ(error_of(invoke("set_recording_context",
                            {{"id", "nope"}, {"edit", {{"expected_revision", 1}}}})),
            "Recording not found");
  EXPECT_EQ(ok("recording_context", {{"id", id}})[0]["revision"], 1) << "a refusal stored nothing";

  // Taking the project: its documents in use, its name kept on the phase.
  auto phase = ok("set_recording_context",
                  {{"id", id}, {"edit", {{"expected_revision", 1}, {"project_id", project_id}}}});
  EXPECT_EQ(phase["revision"], 2);
  EXPECT_EQ(phase["project_name"], "Board");
  // "available_documents" are those the phase offers and "documents" those in use. Without
  // "document_ids" the two documents of the project are in both.
  EXPECT_EQ(phase["documents"].size(), 2u);
  EXPECT_EQ(phase["available_documents"].size(), 2u);
  // Two edits against the same revision: only the first is stored.
  EXPECT_EQ(error_of(invoke("set_recording_context",
                            {{"id", id}, {"edit", {{"expected_revision", 1}}}})),
            "Recording context changed. Reload and try again.");

  // The project changes; editing only the overrides keeps the phase's snapshot of it...
  ok("save_context_project", {{"input", {{"id", project_id}, {"name", "Board"},
                                         {"sources", {sources[2]}}, {"expected_revision", 1}}}});
  phase = ok("set_recording_context",
             {{"id", id},
              {"edit", {{"expected_revision", 2}, {"project_id", project_id},
                        {"overrides", {{"instructions", "Keep it short."}}}}}});
  EXPECT_EQ(phase["revision"], 3);
  // The project itself is at revision 2 by now and holds just plan.docx, but the phase still shows
  // revision 1 and its two documents.
  EXPECT_EQ(phase["project_revision"], 1);
  EXPECT_EQ(phase["documents"].size(), 2u);
  EXPECT_EQ(phase["prompt"]["instructions"], "Keep it short.");
  // ...and "use_latest" rebuilds it from the project as it is now.
  phase = ok("set_recording_context",
             {{"id", id},
              {"edit", {{"expected_revision", 3}, {"project_id", project_id},
                        {"use_latest", true}}}});
  EXPECT_EQ(phase["project_revision"], 2);
  ASSERT_EQ(phase["documents"].size(), 1u);
  EXPECT_EQ(phase["documents"][0]["name"], "plan.docx");

  // Added sources are offered and chosen after the named documents; "document_ids" picks.
  phase = ok("set_recording_context",
             {{"id", id},
              {"edit", {{"expected_revision", 4}, {"project_id", project_id},
                        {"document_ids", json::array()}, {"sources", {sources[1]}}}}});
  // Offered are plan.docx from the project and the added minutes.pdf. The empty "document_ids"
  // takes plan.docx out of use, while the added source is chosen all the same.
  ASSERT_EQ(phase["available_documents"].size(), 2u);
  ASSERT_EQ(phase["documents"].size(), 1u);
  EXPECT_EQ(phase["documents"][0]["name"], "minutes.pdf");
  // The preview names the phase revision as well as the document; 5 is what the edit above has
  // just stored.
  const auto preview =
      ok("preview_recording_document", {{"id", id}, {"revision", 5},
                                        {"documentId", phase["documents"][0]["id"]}});
  EXPECT_TRUE(pdf_pages_in_order(preview.get<std::string>())) << preview.dump();
  EXPECT_EQ(error_of(invoke("preview_recording_document",
                            {{"id", id}, {"revision", 1}, {"documentId", "x"}})),
            "Document not found");

  // Dropping the project leaves the base preset without documents.
  phase = ok("set_recording_context",
             {{"id", id}, {"edit", {{"expected_revision", 5}, {"project_id", nullptr}}}});
  EXPECT_TRUE(phase["project_id"].is_null());
  EXPECT_TRUE(phase["documents"].empty());
  // Five accepted edits after revision 1 give 6.
  EXPECT_EQ(ok("recording_context", {{"id", id}}).back()["revision"], 6);
}

TEST_F(ContextCommandsTest, ContextSummariesAreWrittenByTheServiceByDefault) {
  start_desktop();
  EXPECT_EQ(ok("context_summary_provider", json::object()), "Harkwell");
}

// The same fixture with a custom service mode, where the provider's name is expected to be the
// value of llm.use instead of the default.
class CustomProviderContextTest : public ContextCommandsTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    c.service.mode = "custom";
    c.llm.use = "moss";
  }
};

TEST_F(CustomProviderContextTest, ContextSummariesNameTheConfiguredProvider) {
  start_desktop();
  EXPECT_EQ(ok("context_summary_provider", json::object()), "moss");
}

// Answers the next open dialog from the test thread: selects `paths` (none: cancels) once the
// chooser shows and accepts when the chooser reports them all selected.
class SourceDialogAnswer {
 public:
  // The thread starts here, before the command that opens the dialog, because that command does
  // not return until the dialog is answered. It uses the other members through `this`, so thread_
  // must stay the last member declared, to be initialized after them.
  explicit SourceDialogAnswer(std::vector<std::filesystem::path> paths)
      : paths_(std::move(paths)), thread_([this] { run(); }) {}
  // Destroying a thread that is still joinable would end the program. If no dialog ever appears,
  // the wait lasts until the 30 second deadline in run().
  ~SourceDialogAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  // Joining first means that the title is read after the thread has finished writing it. A later
  // call finds nothing to join and returns the same text.
  std::string title() {
    if (thread_.joinable()) thread_.join();
    return title_;
  }
  std::string filter() {
    if (thread_.joinable()) thread_.join();
    return filter_;
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Tells a dialog that has not opened yet from one that has closed: both look like "no chooser
    // shown", but only the second ends the loop.
    bool seen = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // GTK may be used only on its own thread, so each look at the dialog runs there and hands
      // back whether it was open. The sleep between rounds stays on the test thread and leaves the
      // UI free to load and redraw.
      const bool open = UiThread::get().run([&] {
        GtkWidget* dialog = shown_file_chooser();
        if (!dialog) return false;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (!seen) {
          // Title and filter are taken once, at the first sight of the dialog. A chooser without a
          // filter leaves filter_ empty.
          seen = true;
          title_ = gtk_window_get_title(GTK_WINDOW(dialog));
          if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser))
            filter_ = gtk_file_filter_get_name(f);
          if (paths_.empty()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return true;
          }
        }
        // The chooser takes a selection once its folder has loaded; asked again every round,
        // it reloads the folder, so it is asked each time the selection came up short.
        if (!testing::path_bar_settled(dialog)) return true;
        // The list and the files in it belong to the caller, hence the unref of each element along
        // with the list.
        GSList* before = gtk_file_chooser_get_files(chooser);
        if (g_slist_length(before) == 0)
          for (const auto& p : paths_) gtk_file_chooser_select_filename(chooser, p.c_str());
        g_slist_free_full(before, g_object_unref);
        GSList* files = gtk_file_chooser_get_files(chooser);
        const auto count = g_slist_length(files);
        g_slist_free_full(files, g_object_unref);
        // Compares the number of files and not their names; until it matches, the next round looks
        // again.
        if (count == paths_.size()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return true;
      });
      if (!open && seen) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<std::filesystem::path> paths_;
  std::string title_;
  std::string filter_;
  std::thread thread_;
};

class RussianContextTest : public ContextCommandsTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override { c.output_lang = "ru"; }
};

TEST_F(RussianContextTest, TheSourceDialogIsLocalizedAndCancelGivesNothing) {
  start_desktop();
  {
    // Each answer lives in a block of its own, so its thread has ended before the next one starts
    // and two of them never wait for the same dialog. Cancelling is a success with an empty list,
    // not an error.
    SourceDialogAnswer answer({});
    EXPECT_EQ(ok("choose_context_sources", {{"folder", false}, {"title", "   "}}), json::array());
    EXPECT_EQ(answer.title(), "Выбрать файлы контекста");
    EXPECT_EQ(answer.filter(), "Документы контекста");
  }
  {
    SourceDialogAnswer answer({});
    // Leaving out the title gives the same localized default as a blank one.
    EXPECT_EQ(ok("choose_context_sources", {{"folder", true}}), json::array());
    EXPECT_EQ(answer.title(), "Выбрать папку контекста");
  }
  {
    // Blank in any script: ideographic and no-break spaces are white space too.
    SourceDialogAnswer answer({});
    EXPECT_EQ(ok("choose_context_sources", {{"folder", true}, {"title", "\u3000\u00a0\t"}}),
              json::array());
    EXPECT_EQ(answer.title(), "Выбрать папку контекста");
  }
  {
    SourceDialogAnswer answer({});
    // A title that is not blank is shown as given, whatever the output language.
    EXPECT_EQ(ok("choose_context_sources", {{"folder", true}, {"title", "Pick"}}), json::array());
    EXPECT_EQ(answer.title(), "Pick");
  }
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
