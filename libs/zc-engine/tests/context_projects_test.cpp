// Context projects through the engine (name, prompt and revision checks, repeated sources,
// documents and previews) and context edits of a running recording.
#include <gtest/gtest.h>

#include <fstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/context_sources.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_engine::testing {
namespace {

using zc_core::context::ContextProjectInput;

// Expected both for a stale save and for a new project that names a revision.
constexpr const char* kChanged = "Context project changed. Reload and try again.";

std::string repeat_text(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ContextProjectsTest : public EngineTest {
 protected:
  // docs_ is constructed before this body runs, so its folder exists. Each stream is a temporary
  // that closes at the end of its statement, so both files are complete before a test scans them.
  ContextProjectsTest() {
    start();
    std::ofstream(docs_.path() / "agenda.txt") << "Quarterly planning agenda: budget, hiring.";
    std::ofstream(docs_.path() / "notes.md") << "# Notes\nThe roadmap slips by two weeks.";
  }

  // Leaves the id and the expected revision unset, which makes a save create a new project.
  ContextProjectInput input(std::string name, std::vector<std::string> sources = {}) {
    ContextProjectInput in;
    in.name = std::move(name);
    in.sources = std::move(sources);
    return in;
  }

  zc_test::TempDir docs_;
};

TEST_F(ContextProjectsTest, NamesAreTrimmedAndCountedInCharacters) {
  const std::string refusal = "Enter a project name of up to 120 characters";
  struct Case {
    std::string name;
    std::string result;  // the stored name, or the refusal
  };
  // The first name is 240 bytes long once trimmed, yet passes with exactly 120 characters, so the
  // limit does not count bytes. The next two have 121 characters, one over, at three bytes and at
  // one byte each. Names made only of white space are refused like the empty one.
  const Case cases[] = {
      {"\u3000 " + repeat_text("é", 120) + "\u00a0\n", repeat_text("é", 120)},
      {repeat_text("界", 121), refusal},
      {repeat_text("a", 121), refusal},
      {" \u2003\t", refusal},
      {"", refusal},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = engine_->save_context_project(input(c.name)).name;
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
  // Only the first case was stored. The refused names left no project behind.
  EXPECT_EQ(engine_->context_projects().size(), 1u);
}

TEST_F(ContextProjectsTest, RevisionsRefuseStaleSaves) {
  auto fresh = input("Planning");
  // A project that does not exist yet has no revision to match, so expecting one is refused.
  fresh.expected_revision = 1;
  EXPECT_EQ(error_of([&] { engine_->save_context_project(fresh); }), kChanged);

  auto project = engine_->save_context_project(input("Planning"));
  EXPECT_EQ(project.revision, 1);
  auto edit = input("Planning");
  edit.id = project.id;
  // Saves on revision 1 and then on 2, which leaves the project at 3. The number rises although
  // the content stays the same.
  for (std::int64_t revision = 1; revision < 3; ++revision) {
    edit.expected_revision = revision;
    EXPECT_EQ(engine_->save_context_project(edit).revision, revision + 1);
  }
  // Two screens showing revision 3: the first save wins, the second is told to reload.
  edit.expected_revision = 3;
  edit.name = "First screen";
  EXPECT_EQ(engine_->save_context_project(edit).revision, 4);
  edit.name = "Second screen";
  EXPECT_EQ(error_of([&] { engine_->save_context_project(edit); }), kChanged);
  // The refused save changed nothing, not even the name.
  EXPECT_EQ(engine_->store()->context_project(project.id).name, "First screen");

  // Without an expected revision the save goes on the stored one.
  edit.expected_revision.reset();
  // The same edit that was refused as stale now goes through, from revision 4 to 5.
  EXPECT_EQ(engine_->save_context_project(edit).revision, 5);
  // An unknown id is an error and does not create a project under that id.
  edit.id = "missing";
  EXPECT_EQ(error_of([&] { engine_->save_context_project(edit); }), "Context project not found");
}

TEST_F(ContextProjectsTest, AnOverrideMustMakeAValidPromptAndIsStoredAsGiven) {
  auto in = input("Prompted");
  // Eleven headings are too many for a valid prompt. The save must fail before anything is stored,
  // which the empty project list confirms.
  in.prompt.sections = std::vector<std::string>(11, "Heading");
  const auto message = error_of([&] { engine_->save_context_project(in); });
  EXPECT_NE(message, "(no error)");
  EXPECT_TRUE(engine_->context_projects().empty());

  in.prompt.sections = std::vector<std::string>{"Decisions", "Risks"};
  const auto saved = engine_->save_context_project(in);
  // Compares with the override that was passed in, so what is stored must be the override itself
  // and not a prompt completed from it.
  EXPECT_EQ(engine_->store()->context_project(saved.id).prompt, in.prompt);
}

TEST_F(ContextProjectsTest, RepeatedSourcesAreDroppedAndTheRestScanned) {
  // Sources are compared without outer white space, including ideographic and no-break spaces, but
  // the first spelling is kept untrimmed: " a" stays and the later "a" goes.
  EXPECT_EQ(without_repeated_sources({" a", "a", "b ", "b", "\u3000a\u00a0", "c"}),
            (std::vector<std::string>{" a", "b ", "c"}));

  const auto agenda = (docs_.path() / "agenda.txt").string();
  const auto folder = docs_.path().string();
  // The second source is the first with spaces around it and is dropped. The folder stays, as it
  // is a different source.
  const auto project =
      engine_->save_context_project(input("Docs", {agenda, "  " + agenda + " ", folder}));
  EXPECT_EQ(project.sources, (std::vector<std::string>{agenda, folder}));
  std::vector<std::string> paths;
  for (const auto& d : project.documents) paths.push_back(d.path);
  // The folder holds agenda.txt too, but the file is listed once, in the place of the source that
  // named it first. The folder adds only notes.md.
  EXPECT_EQ(paths, (std::vector<std::string>{agenda, (docs_.path() / "notes.md").string()}));
}

TEST_F(ContextProjectsTest, PreviewsOfProjectAndRecordingDocuments) {
  const auto project =
      engine_->save_context_project(input("Docs", {(docs_.path() / "notes.md").string()}));
  ASSERT_EQ(project.documents.size(), 1u);
  const auto& doc = project.documents[0];
  EXPECT_NE(engine_->preview_context_document(project.id, doc.id).find("two weeks"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { engine_->preview_context_document(project.id, "nope"); }),
            "Document not found");

  auto& store = *engine_->store();
  const auto source = store.create_source({"mic", "Meeting", {}, {}, {}, {}});
  // Starts the recording in the store alone, with the project in its initial context phase. That
  // phase is revision 1, so asking for revision 2 below finds no document.
  const auto id = store.begin_context_session(source, "live", 16000, 16, {},
                                              zc_core::context::ContextPhase::initial({}, project),
                                              std::nullopt);
  EXPECT_NE(engine_->preview_recording_document(id, 1, doc.id).find("two weeks"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { engine_->preview_recording_document(id, 2, doc.id); }),
            "Document not found");
  EXPECT_EQ(error_of([&] { engine_->preview_recording_document(id, 1, "nope"); }),
            "Document not found");
  EXPECT_EQ(error_of([&] { engine_->recording_context("nope"); }), "Recording not found");
}

class RecordingContextTest : public EngineTest {
 protected:
  RecordingContextTest() { start(); }

  // Submits a copy of base with new instructions, along with base itself and the revision the edit
  // was made on. It blocks until the engine answers, so the lambda can capture by reference, and a
  // refusal reaches the caller as an exception.
  zc_core::context::ContextPhase edit(const std::string& id,
                                      const zc_core::context::ContextPhase& base,
                                      std::uint64_t revision) {
    auto phase = base;
    phase.overrides.instructions = "Focus on decisions.";
    return rt_.block_on([&]() -> boost::asio::awaitable<zc_core::context::ContextPhase> {
      co_return co_await engine_->set_recording_context(id, phase, base, revision);
    });
  }
};

TEST_F(RecordingContextTest, ARunningRecordingCommitsTheEditAtItsPosition) {
  EventLog log(rt_, *engine_);
  const auto handle = record(spec({16000, 16}));
  // Ten blocks of 1600 samples are 16000 samples, exactly one second at 16 kHz. The edit therefore
  // has to start at 1000 ms.
  for (int i = 0; i < 10; ++i) handle->push_audio(std::vector<float>(1600, 0.01f));
  const auto base = engine_->recording_context(handle->id()).at(0);

  const auto stored = edit(handle->id(), base, 1);
  EXPECT_EQ(stored.revision, 2);
  EXPECT_EQ(stored.start_ms, 1000);  // where the audio stood, not before
  EXPECT_EQ(engine_->recording_context(handle->id()).size(), 2u);
  // The first context event in the log decides the result, so it has to be the one for this edit.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : log.events())
      if (const auto* c = std::get_if<zc_core::events::Context>(&e))
        return c->session_id == handle->id() && c->revision == 2;
    return false;
  }));
  // The same edit again, still based on revision 1 while the recording is now at 2, is refused as
  // stale.
  EXPECT_EQ(error_of([&] { edit(handle->id(), base, 1); }),
            "Recording context changed. Reload and try again.");
  stop(handle->id());
}

TEST_F(RecordingContextTest, AnEditTheQueueRefusesAnswersRecordingHasEnded) {
  auto s = spec({16000, 16});
  // Only the database row exists at first. Each round below registers a handle of its own for it.
  s.id = new_recording_row(s.format, "mic");
  const auto base = engine_->recording_context(s.id).at(0);
  for (const bool closed : {true, false}) {
    auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(1);
    auto handle = std::make_shared<session::SessionHandle>(s, std::move(tx));
    // Held in an optional so that the receiver can be destroyed in the middle of the round, which
    // closes the queue.
    std::optional<zc_runtime::QueueReceiver<session::SessionMsg>> queue(std::move(rx));
    if (closed)
      queue.reset();  // the session no longer reads (finishing)
    else
      handle->offer(session::msg::Status{"capturing", std::nullopt});  // full
    // The engine needs a registered session to pass the edit to. Forgetting it at the end of the
    // round makes room for the next handle.
    engine_->register_session(handle);
    EXPECT_EQ(error_of([&] { edit(s.id, base, 1); }), "Recording has ended") << closed;
    engine_->forget(s.id);
  }
  // Still only the initial phase: neither refused edit was stored.
  EXPECT_EQ(engine_->recording_context(s.id).size(), 1u);
}

}  // namespace
}  // namespace zc_engine::testing
