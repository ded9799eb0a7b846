// Text of a recording: transcript lines, the summary as Markdown and as plain text, the preview,
// safe file names, the save dialog's answers and the command "export_recording_text".
#include "files_fixture.hpp"
#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/recording_files/text_commands.hpp"
#include "harkwell_desktop/save_dialog.hpp"

namespace harkwell_desktop::files_testing {
namespace {

namespace fs = std::filesystem;
using recording_files::TextPart;

// Labels depend on the recording's speakers as well as on the line: index 0 gets no label while
// there is a single unnamed speaker, but becomes "Speaker 0" once there are two.
TEST_F(FilesTest, TranscriptLinesWithAndWithoutLabels) {
  start_with_lang("en");
  const auto one = add_recording("Call");
  // Added out of order to show that the text is sorted by start time. 3725000 ms is 3725 s, or 62
  // min 5 s, so minutes run past 59 instead of turning into hours; 999 ms is cut down to second 0.
  // The spaces around the words stay.
  add_lines(one, {{3725000, 3726000, " spaced ", 0}, {999, 2000, "first", std::nullopt}});
  add_speakers(one, 1);  // one unnamed speaker: no labels
  EXPECT_EQ(recording_files::text(*engine_, one, TextPart::Transcript),
            "[00:00] first\n[62:05]  spaced ");

  const auto two = add_recording("Call");
  // Index 7 matches neither of the two speakers, so that line is written without a label.
  add_lines(two, {{0, 1000, "hello", 1}, {61000, 62000, "hi", 0}, {62000, 63000, "ok", 7}});
  add_speakers(two, 2);
  EXPECT_EQ(recording_files::text(*engine_, two, TextPart::Transcript),
            "[00:00] Speaker 1: hello\n[01:01] Speaker 0: hi\n[01:02] ok");

  EXPECT_EQ(message_of([&] { recording_files::text(*engine_, add_recording("E"), TextPart::Transcript); }),
            "There is no transcript yet");
}

TEST_F(FilesTest, SummaryAsMarkdownAndPlainText) {
  start_with_lang("en");
  struct Case {
    std::string body;
    // Empty when nothing is left once the leading heading is taken off.
    std::optional<std::string> text;
  };
  // In the first case the opening "# Weekly call" is dropped, while "# Later heading" loses just
  // its mark. Backticks and the carriage return go, single asterisks stay, and the indented "###
  // Risks" keeps its marks but not its outer spaces. Links are left as they are.
  const std::vector<Case> cases = {
      {"# Weekly call\n\n## 1. Decisions\n- Ship `v2` on *Friday*\r\n# Later heading\n  ### Risks  \n",
       "1. Decisions\n- Ship v2 on *Friday*\nLater heading\n### Risks"},
      {"# Only a heading\n\n   \n", std::nullopt},
      {"Plain [link](x)\n\n", "Plain [link](x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto id = add_recording("Call");
    // This report is not final and has no model either, yet it counts as a summary; the missing
    // model matters for the final report further down.
    add_report(id, c.body, false, std::nullopt);
    EXPECT_EQ(recording_files::summary_markdown(*engine_, id), c.body);
    EXPECT_EQ(recording_files::summary_text(*engine_, id), c.text);
  }
  // A final report that no model wrote is no summary.
  const auto placeholder = add_recording("Call");
  add_report(placeholder, "# Nothing", true, std::nullopt);
  EXPECT_EQ(recording_files::summary_markdown(*engine_, placeholder), std::nullopt);
  EXPECT_EQ(message_of([&] { recording_files::text(*engine_, placeholder, TextPart::Summary); }),
            "There is no AI summary yet");
  const auto final_report = add_recording("Call");
  add_report(final_report, "Done", true, "gpt");
  EXPECT_EQ(recording_files::text(*engine_, final_report, TextPart::Summary), "Done");
}

TEST_F(FilesTest, PreviewOfTheFirstFourEventsAndTheSummary) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  // By start time the first four are "one", "two", the empty line and "four"; "five" is left out
  // although it was added first. Joined with single spaces, the empty line leaves two spaces in
  // "two  four".
  add_lines(id, {{5000, 6000, "five", std::nullopt},
                 {1000, 2000, "one", std::nullopt},
                 {2000, 3000, "two", std::nullopt},
                 {3000, 4000, "", std::nullopt},
                 {4000, 5000, "four", std::nullopt}});
  // The heading is dropped before the length is measured, leaving 241 characters, one over the
  // limit: 240 stay and an ellipsis follows.
  add_report(id, "# T\n\n" + std::string(241, 'x'), false, "m");
  const auto p = recording_preview(state_, id);
  EXPECT_EQ(p.transcript, "one two  four");
  EXPECT_EQ(p.summary, std::string(240, 'x') + "\u2026");

  // An empty line and a final report without a model contribute nothing, so the preview equals a
  // default-constructed one.
  const auto empty = add_recording("Call");
  add_lines(empty, {{0, 1000, "", std::nullopt}});
  add_report(empty, "# T", true, std::nullopt);
  EXPECT_EQ(recording_preview(state_, empty), recording_files::RecordingPreview{});

  // Each of these characters takes three bytes in UTF-8, 720 in total, which shows that the limit
  // counts characters and not bytes. Exactly 240 pass unchanged; one more brings the ellipsis.
  const std::string cjk240 = [] {
    std::string s;
    for (int i = 0; i < 240; ++i) s += "中";
    return s;
  }();
  EXPECT_EQ(recording_files::excerpt(cjk240), cjk240);
  EXPECT_EQ(recording_files::excerpt(cjk240 + "a"), cjk240 + "\u2026");
}

TEST(FileNames, AreSafeForEveryFolder) {
  // Outer spaces are trimmed first and leading dots after that: "  ..Plan" becomes "Plan", but "..
  // .x" keeps the space that its dots were hiding. A name with nothing left becomes "Harkwell".
  // Each forbidden or control character turns into one dash, and the two-byte U+0085 counts as one
  // character, so the fifth case ends in three dashes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ..Plan: a/b?", "Plan- a-b-.txt"},
      {"...", "Harkwell.txt"},
      {"   ", "Harkwell.txt"},
      {"", "Harkwell.txt"},
      {"a\"*<>\\|b\x01\x7f\xc2\x85", "a------b---.txt"},
      {".. .x", " .x.txt"},
      {"Réunion 会议", "Réunion 会议.txt"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(recording_files::file_name(name, "txt"), file) << name;
}

TEST_F(FilesTest, SaveDialogAnswers) {
  start_with_lang("en");
  // Differs from the folder used in the answers, so the start_dir checks can tell a first dialog
  // from a repeated one.
  shell_->downloads = out_ / "Downloads";
  const fs::path dir = out_.path();
  write_file(dir / "exists.md", "old");
  struct Case {
    // One answer for each dialog, in order; nullopt stands for cancel.
    std::vector<std::optional<std::string>> answers;
    std::string extension;
    std::string result;  // "(none)" for cancel
    std::size_t dialogs;
  };
  // An extension that differs only in case is accepted, so "Notes.MD" stays, while "notes.txt"
  // saved as md gains a second extension rather than losing its own. File URIs are decoded, "%20"
  // to a space, and the host may be empty or "localhost".
  const std::vector<Case> cases = {
      {{(dir / "notes").string()}, "txt", (dir / "notes.txt").string(), 1},
      {{(dir / "Notes.MD").string()}, "md", (dir / "Notes.MD").string(), 1},
      {{(dir / "notes.txt").string()}, "md", (dir / "notes.txt.md").string(), 1},
      {{"file://" + (dir / "a%20b").string()}, "pdf", (dir / "a b.pdf").string(), 1},
      {{"file://localhost" + (dir / "c").string()}, "pdf", (dir / "c.pdf").string(), 1},
      {{std::nullopt}, "txt", "(none)", 1},
      // The appended name exists: asked again with it; the second answer stands.
      {{(dir / "exists").string(), (dir / "exists.md").string()}, "md",
       (dir / "exists.md").string(), 2},
      {{(dir / "exists").string(), std::nullopt}, "md", "(none)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    shell_->saves.clear();
    shell_->answers.assign(c.answers.begin(), c.answers.end());
    const auto path = ask_save_path(*shell_, "My: call", "Filter", c.extension, "Title");
    EXPECT_EQ(path ? path->string() : "(none)", c.result);
    // Asserted, because the checks below index into the list of dialogs.
    ASSERT_EQ(shell_->saves.size(), c.dialogs);
    // The proposed name has gone through the same cleaning as file_name: the colon in "My: call"
    // becomes a dash.
    EXPECT_EQ(shell_->saves[0].file_name, "My- call." + c.extension);
    EXPECT_EQ(shell_->saves[0].filter_name, "Filter");
    EXPECT_EQ(shell_->saves[0].extension, c.extension);
    EXPECT_EQ(shell_->saves[0].title, "Title");
    EXPECT_EQ(shell_->saves[0].start_dir, shell_->downloads);
    // The second dialog opens in the folder of the first answer, with the appended name filled in.
    // Its answer "exists.md" needs nothing appended, so it is taken without a third question
    // although the file exists.
    if (c.dialogs == 2) {
      EXPECT_EQ(shell_->saves[1].file_name, "exists.md");
      EXPECT_EQ(shell_->saves[1].start_dir, dir);
    }
  }
  // An address that is not a file is refused, and the message repeats it.
  shell_->answers = {"https://example.test/x.txt"};
  EXPECT_NE(message_of([&] { ask_save_path(*shell_, "n", "F", "txt", std::nullopt); })
                .find("https://example.test/x.txt"),
            std::string::npos);
  // A file URI that names another host is refused too; the wording is left open here.
  shell_->answers = {"file://otherhost/tmp/x.txt"};
  EXPECT_NE(message_of([&] { ask_save_path(*shell_, "n", "F", "txt", std::nullopt); }),
            "(no error)");
}

TEST_F(FilesTest, ExportRecordingTextCommand) {
  // The region is ignored: "de-AT" gives the German titles.
  start_with_lang("de-AT");
  // The second argument takes precedence over "Title" and is trimmed, so headings and file names
  // say "Weekly".
  const auto id = add_recording("Title", std::string("  Weekly  "));
  add_lines(id, {{1000, 2000, "a", std::nullopt}, {2000, 3000, "b", std::nullopt}});
  add_report(id, "# Summary\n\n**Raw** `markdown`\n", false, "m");
  const auto bare = add_recording("Bare title");
  const fs::path dir = out_.path();

  struct Case {
    std::string id;
    TextPart part;
    std::string format;
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::string file;     // what the dialog answers
    std::string result;   // the written file's bytes, or the message
    // Empty in the cases that must fail before a dialog opens; the loop branches on this.
    std::string proposed;
    std::string dialog_title;
    std::string filter;
  };
  // An empty name falls back to "Harkwell" and a blank dialog title to the standard one. A summary
  // saved as Markdown is written unchanged, while as text it gets a heading line and loses its
  // own. Markdown transcripts end each line but the last with two spaces, which Markdown reads as
  // a line break. "PDF" in capitals is not a known format.
  const std::vector<Case> cases = {
      {id, TextPart::Transcript, "txt", std::nullopt, std::nullopt, "t1", 
       "Weekly - Transkript\n\n[00:01] a\n[00:02] b\n", "Weekly - Transkript.txt",
       "Transkript speichern", "Text"},
      {id, TextPart::Summary, "md", std::string(""), std::string("  "), "s1",
       "# Summary\n\n**Raw** `markdown`\n", "Harkwell.md", "KI-Zusammenfassung speichern",
       "Markdown"},
      {id, TextPart::Summary, "txt", std::string("mine"), std::string("Own"), "s2",
       "Weekly - KI-Zusammenfassung\n\n**Raw** markdown\n", "mine.txt", "Own", "Text"},
      {id, TextPart::Transcript, "md", std::nullopt, std::nullopt, "t2",
       "# Weekly - Transkript\n\n[00:01] a  \n[00:02] b\n", "Weekly - Transkript.md",
       "Transkript speichern", "Markdown"},
      {id, TextPart::Transcript, "PDF", std::nullopt, std::nullopt, "x",
       "Unsupported text export format", "", "", ""},
      {"nope", TextPart::Transcript, "txt", std::nullopt, std::nullopt, "x",
       "Recording unavailable", "", "", ""},
      {bare, TextPart::Transcript, "docx", std::nullopt, std::nullopt, "x",
       "There is no transcript yet", "", "", ""},
      {bare, TextPart::Summary, "md", std::nullopt, std::nullopt, "x",
       "There is no AI summary yet", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.file);
    shell_->saves.clear();
    // An answer is queued for the failing cases too, so the empty list of dialogs there comes from
    // the checks and not from a lack of answers.
    shell_->answers = {(dir / c.file).string()};
    std::optional<std::string> saved;
    const std::string message = message_of([&] {
      saved = export_recording_text_now(state_, c.id, c.part, c.format, c.name, c.title);
    });
    if (c.proposed.empty()) {
      EXPECT_EQ(message, c.result);
      EXPECT_TRUE(shell_->saves.empty()) << "no dialog before the checks";
      continue;
    }
    // Asserted, so a failed export stops here instead of in the file reads below.
    ASSERT_EQ(message, "(no error)");
    const std::string ext = c.format;
    EXPECT_EQ(saved, (dir / (c.file + "." + ext)).string());
    EXPECT_EQ(read_file(dir / (c.file + "." + ext)), c.result);
    ASSERT_EQ(shell_->saves.size(), 1u);
    EXPECT_EQ(shell_->saves[0].file_name, c.proposed);
    EXPECT_EQ(shell_->saves[0].title, c.dialog_title);
    EXPECT_EQ(shell_->saves[0].filter_name, c.filter);
  }
  // Word and PDF through the same command; cancel writes nothing.
  shell_->answers = {(dir / "w").string(), (dir / "p").string(), std::nullopt};
  EXPECT_EQ(export_recording_text_now(state_, id, TextPart::Transcript, "docx", {}, {}),
            (dir / "w.docx").string());
  EXPECT_EQ(export_recording_text_now(state_, id, TextPart::Transcript, "pdf", {}, {}),
            (dir / "p.pdf").string());
  // Takes the third queued answer, the cancel, which comes back as an empty result and not as an
  // error.
  EXPECT_EQ(export_recording_text_now(state_, id, TextPart::Summary, "pdf", {}, {}), std::nullopt);
  EXPECT_TRUE(read_file(dir / "p.pdf").starts_with("%PDF-"));
}

TEST_F(FilesTest, UnknownLanguageGivesEnglishAndTheCommandRunsOffTheUiThread) {
  start_with_lang("xx");
  const auto id = add_recording("Call");
  add_lines(id, {{0, 1000, "a", std::nullopt}});
  // No extension is typed; the command adds ".txt" from the format.
  shell_->answers = {(out_ / "f").string()};
  auto saved = rt_.block_on(export_recording_text(state_, id, TextPart::Transcript, "txt",
                                                  std::nullopt, std::nullopt));
  EXPECT_EQ(saved, (out_ / "f.txt").string());
  EXPECT_EQ(read_file(out_ / "f.txt"), "Call - Transcript\n\n[00:00] a\n");
  EXPECT_EQ(shell_->saves.at(0).title, "Save transcript");
}

TEST_F(FilesTest, CopyRecordingText) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  add_lines(id, {{0, 1000, "a", std::nullopt}});
  copy_recording_text(state_, id, TextPart::Transcript);
  // The copied text is the bare transcript, without the heading and final newline that an exported
  // file has.
  EXPECT_EQ(shell_->copied, "[00:00] a");
  EXPECT_EQ(message_of([&] { copy_recording_text(state_, id, TextPart::Summary); }),
            "There is no AI summary yet");
  // Makes the scripted shell refuse the text; the command has to turn that false into an error.
  shell_->accept_copy = false;
  EXPECT_EQ(message_of([&] { copy_recording_text(state_, id, TextPart::Transcript); }),
            "Could not copy text");
  // The part may arrive as an object whose single key names it, with null as the value. The
  // capitalised string below is refused.
  EXPECT_EQ(recording_files::text_part_from_json(nlohmann::json::parse(R"({"summary":null})")),
            TextPart::Summary);
  EXPECT_EQ(message_of([] { recording_files::text_part_from_json("Summary"); }),
            "Invalid argument part");
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
