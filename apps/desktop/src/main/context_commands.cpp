// Context projects, a recording's context and the choice of reference files. Every file scan,
// extraction and preview runs on the blocking pool; paths the page sends are only read, through
// the scan's own checks and limits.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/l10n.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/save_dialog.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/context.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_insight/context_documents/sources.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using zc_core::context::ContextDocument;
using zc_core::context::ContextEdit;
using zc_core::context::ContextPhase;
using zc_core::context::ContextProjectInput;

// By l10n::Lang index: title for files, title for a folder, filter name.
struct SourceDialogTexts {
  // Title used when single files are picked and the page sent no usable one.
  const char* files;
  const char* folder;
  // Label of the file type filter; a folder dialog does not use it.
  const char* filter;
};
// The position of an entry is its language's index, so the order must stay in step with
// l10n::Lang. The lookup is not range-checked: a language added there needs its entry here at the
// same position.
constexpr std::array<SourceDialogTexts, 8> kSourceDialog{{
    {"Choose context files", "Choose context folder", "Context documents"},
    {"Elegir archivos de contexto", "Elegir carpeta de contexto", "Documentos de contexto"},
    {"Kontextdateien wählen", "Kontextordner wählen", "Kontextdokumente"},
    {"Choisir des fichiers de contexte", "Choisir un dossier de contexte",
     "Documents de contexte"},
    {"コンテキストファイルを選択", "コンテキストフォルダを選択", "コンテキスト文書"},
    {"Выбрать файлы контекста", "Выбрать папку контекста", "Документы контекста"},
    {"选择参考文件", "选择参考文件夹", "参考文档"},
    {"Escolher arquivos de contexto", "Escolher pasta de contexto", "Documentos de contexto"},
}};

// Counts the documents a phase offers, whether or not they are selected. It is tested after newly
// scanned sources have been merged in.
constexpr std::size_t kMaxPhaseDocuments = 100;

// Blank as every other dialog title: Unicode white space, not only ASCII.
bool blank(const std::optional<Text>& text) {
  // A false result also promises that the text has a value, which choose_context_sources relies on
  // when it moves the title out.
  return !text || zc_core::config::text::is_blank(*text);
}

// The dialog is described here and shown from a blocking worker, so this coroutine is suspended
// while the user chooses. The page gets a JSON array of paths, which is empty when the dialog
// gives no answer.
boost::asio::awaitable<Answer> choose_context_sources(Shared shared, Args args) {
  const bool folder = args.get<bool>("folder");
  auto title = args.opt<Text>("title");
  // Read from the configuration at each call, so a changed output language shows in the next
  // dialog.
  const auto lang = l10n::Lang::parse(shared.state->engine->config().output_lang);
  const auto& texts = kSourceDialog[lang.index()];
  OpenManyDialog dialog;
  dialog.folders = folder;
  dialog.title = blank(title) ? Text(folder ? texts.folder : texts.files) : std::move(*title);
  // The type filter applies to files only; a folder's contents are not filtered by the dialog.
  if (!folder) {
    dialog.filter_name = texts.filter;
    dialog.extensions = {"txt", "md", "pdf", "docx"};
  }
  auto state = shared.state;
  // The closure keeps its own copy of the state and owns the dialog, because it runs on another
  // thread while this coroutine is suspended.
  auto paths_work = [state, dialog = std::move(dialog)] {
    std::vector<Text> chosen;
    auto answer = state->shell->open_many(dialog);
    if (!answer) return chosen;
    for (const auto& entry : *answer) {
      auto path = dialog_path(entry).native();
      // A path is raw bytes to the file system, while a JSON string must be UTF-8. One path that
      // fails the test refuses the whole choice, so the page is not handed a partial list.
      if (!zc_core::config::text::is_valid_utf8(path))
        throw zc_core::Error("The path is not valid UTF-8");
      chosen.push_back(std::move(path));
    }
    return chosen;
  };
  // Closure, task and result each get a statement of their own, so no temporary shares an
  // expression with co_await. The other coroutines in this file keep the same shape, and it should
  // survive any tidying up.
  auto paths_task = off_main(std::move(paths_work));
  auto paths = co_await std::move(paths_task);
  co_return Answer::json(nlohmann::json(paths));
}

Answer context_projects(const Shared& shared, Args&) {
  return Answer::json(zc_core::json::to_value(shared.state->engine->context_projects()));
}

boost::asio::awaitable<Answer> save_context_project(Shared shared, Args args) {
  // Parsed before the work is handed over, so only the saving itself occupies a blocking worker.
  auto input = zc_core::json::from_value<ContextProjectInput>(args.get<zc_core::json::Value>("input"));
  auto engine = shared.state->engine;
  auto saved_work = 
      [engine, input = std::move(input)] { return engine->save_context_project(input); };
  auto saved_task = off_main(std::move(saved_work));
  auto saved = co_await std::move(saved_task);
  co_return record_answer(saved);
}

Answer delete_context_project(const Shared& shared, Args& args) {
  shared.state->engine->delete_context_project(args.get<Text>("id"));
  return null_answer();
}

boost::asio::awaitable<Answer> preview_context_document(Shared shared, Args args) {
  auto project_id = args.take<Text>("projectId");
  auto document_id = args.take<Text>("documentId");
  auto engine = shared.state->engine;
  // Both ids are moved into the closure and must not be used in this function afterwards.
  auto text_work = [engine, project_id = std::move(project_id),
                                 document_id = std::move(document_id)] {
    return engine->preview_context_document(project_id, document_id);
  };
  auto text_task = off_main(std::move(text_work));
  auto text = co_await std::move(text_task);
  co_return Answer::json(nlohmann::json(text));
}

Answer recording_context(const Shared& shared, Args& args) {
  return Answer::json(
      zc_core::json::to_value(shared.state->engine->recording_context(args.get<Text>("id"))));
}

boost::asio::awaitable<Answer> preview_recording_document(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto revision = args.get<std::int64_t>("revision");
  auto document_id = args.take<Text>("documentId");
  auto engine = shared.state->engine;
  auto text_work = 
      [engine, id = std::move(id), revision, document_id = std::move(document_id)] {
        return engine->preview_recording_document(id, revision, document_id);
      };
  auto text_task = off_main(std::move(text_work));
  auto text = co_await std::move(text_task);
  co_return Answer::json(nlohmann::json(text));
}

Answer context_summary_provider(const Shared& shared, Args&) {
  const auto config = shared.state->engine->config();
  // mode is a reference into config, so config has to stay a named local. The setting for the
  // language model wins when it is present; otherwise the general service mode decides.
  const auto& mode = config.service.llm_mode ? *config.service.llm_mode : config.service.mode;
  // Only the exact text "custom" answers the provider named in the settings; every other mode
  // gives the fixed name. Wrapping that name in Text gives both branches one type.
  return Answer::json(nlohmann::json(mode == "custom" ? config.llm.use : Text("Harkwell")));
}

// ---- set_recording_context ----

// The phase an edit makes, the phase it replaces, and whether the recording's session commits it.
struct PreparedEdit {
  ContextPhase phase;
  // Kept beside the new phase because the commit needs the state the edit was based on, including
  // its revision.
  ContextPhase target;
  // A snapshot taken during preparation. The recording can still end before the commit, which
  // commit_live handles.
  bool live = false;
};

// Whether the recording runs and still captures: only then does its session own the commit.
bool capturing(const zc_engine::Engine& engine, const std::string& id) {
  // An error from the lookup means "not running" here and is not passed on. A session that still
  // exists but has closed its capture also counts as finished, so its edit takes the direct route
  // to the store.
  std::shared_ptr<zc_engine::session::SessionHandle> running;
  try {
    running = engine.handle(id);
  } catch (const zc_core::Error&) {
    return false;
  }
  return running && !running->capture_closed();
}

// Picks the phase an edit is about: the last one when no start is given, otherwise the one
// starting at exactly that time. With phases at 0 and 60000, a start of 60000 finds the second and
// 59000 is refused. The list is taken by value so the match can be moved out, and it must not be
// empty, since back() has no meaning then.
ContextPhase target_phase(std::vector<ContextPhase> phases, const ContextEdit& edit, bool live) {
  // While capture runs only the last phase can be edited, so naming a start is refused even if it
  // is that phase's own.
  if (live && edit.start_ms) throw zc_core::Error("Edit the past phase after recording ends");
  if (!edit.start_ms) return std::move(phases.back());
  for (auto& phase : phases)
    if (phase.start_ms == *edit.start_ms) return std::move(phase);
  throw zc_core::Error("Context period no longer exists");
}

void erase_id(std::vector<ContextDocument>& documents, const std::string& id) {
  std::erase_if(documents, [&](const ContextDocument& d) { return d.id == id; });
}

// Everything before the commit: reads the store and scans the added sources, stores nothing but
// the scanned pages. Blocking.
PreparedEdit prepare_edit(zc_engine::Engine& engine, const std::string& id, const ContextEdit& edit) {
  auto phases = engine.recording_context(id);
  // A recording without stored context starts from a blank phase, which also meets target_phase's
  // need for at least one entry.
  if (phases.empty()) phases.push_back(ContextPhase::initial({}, std::nullopt));
  const bool live = capturing(engine, id);
  auto target = target_phase(std::move(phases), edit, live);
  // Stops an edit made against outdated context: if the page saw revision 3 and the phase is now
  // at 4, it must reload. Testing here avoids scanning sources for an edit that cannot stand; the
  // same revision also goes along with the commit.
  if (static_cast<std::int64_t>(edit.expected_revision) != target.revision)
    throw zc_core::Error("Recording context changed. Reload and try again.");

  auto& store = *engine.store();
  const auto base = store.live_summary(id);
  ContextPhase phase;
  // Staying with the same project, or with none on both sides, builds on the recording's own copy
  // and keeps its documents and overrides. Changing the project or asking for the latest version
  // starts afresh from what the store holds now.
  if (edit.project_id == target.project_id && !edit.use_latest) {
    phase = target.clone();
  } else {
    std::optional<zc_core::context::ContextProject> project;
    if (edit.project_id) project = store.context_project(*edit.project_id);
    phase = ContextPhase::initial(base, std::move(project));
  }
  // A phase rebuilt from a project knows nothing of the period it replaces, so the start is
  // carried over.
  phase.start_ms = target.start_ms;
  // Edits without overrides leave those already in the phase alone.
  if (edit.overrides) phase.overrides = *edit.overrides;

  std::vector<std::string> added;
  if (edit.sources && !edit.sources->empty()) {
    for (auto& document : zc_insight::context_documents::scan_and_remember(store, *edit.sources)) {
      // Removing the old entry from both lists first makes a rescanned document replace its
      // earlier version instead of appearing twice.
      erase_id(phase.documents, document.id);
      erase_id(phase.available_documents, document.id);
      // A document without a hash is still listed as available but is not selected.
      if (document.hash) {
        added.push_back(document.id);
        phase.documents.push_back(document);
      }
      // Must come last in the loop, because the move empties the document that the steps above
      // read and copy.
      phase.available_documents.push_back(std::move(document));
    }
    if (phase.available_documents.size() > kMaxPhaseDocuments)
      throw zc_core::Error("Select up to 100 context documents");
  }

  // A given list replaces the whole selection, and an empty one clears it. Without a list, the
  // selection stays as it was, plus what the scan added.
  if (edit.document_ids) {
    std::vector<std::string> wanted = *edit.document_ids;
    // The page chose its ids before the scan ran, so the new documents are appended or the rebuild
    // would drop them.
    wanted.insert(wanted.end(), added.begin(), added.end());
    phase.documents.clear();
    for (const auto& want : wanted) {
      const auto found = std::find_if(phase.available_documents.begin(),
                                      phase.available_documents.end(),
                                      [&](const ContextDocument& d) { return d.id == want; });
      // One unknown id refuses the entire edit, and nothing of the phase has been committed by
      // then.
      if (found == phase.available_documents.end())
        throw zc_core::Error("Selected document is unavailable in this context");
      const bool taken = std::any_of(phase.documents.begin(), phase.documents.end(),
                                     [&](const ContextDocument& d) { return d.id == want; });
      // Entries without a hash and repeated ids are skipped without an error. Wanted ids A, B, A
      // with C newly added give A, B, C when all three have hashes.
      if (!found->hash || taken) continue;
      phase.documents.push_back(*found);
    }
  }

  // Layers apply from the inside out: the live summary settings, then the project's prompt, then
  // this recording's overrides, which therefore have the last word. The combined result is what
  // gets validated, as parts that are fine alone may not be fine together.
  phase.prompt = phase.overrides.apply(phase.project_prompt.apply(base));
  phase.prompt.validate();
  return PreparedEdit{std::move(phase), std::move(target), live};
}

// Hands the phase to the running recording's session, which commits it no earlier than the audio
// it has taken. A full queue is waited out: the recording is still running and takes the edit in
// its turn. Only a recording that ended meanwhile refuses it.
boost::asio::awaitable<ContextPhase> commit_live(std::shared_ptr<zc_engine::Engine> engine,
                                                 std::string id, ContextPhase phase,
                                                 ContextPhase target, std::uint64_t expected) {
  namespace session = zc_engine::session;
  std::shared_ptr<session::SessionHandle> running;
  // Looked up afresh because time has passed since capturing() ran, and the recording may have
  // ended in between.
  try {
    running = engine->handle(id);
  } catch (const zc_core::Error&) {
    throw zc_core::Error("Recording has ended");
  }
  // The reply end travels inside the message and the answer end stays here, pairing this request
  // with its own result.
  auto [reply, answer] = zc_runtime::oneshot<session::Result<ContextPhase>>();
  auto edit = std::make_unique<session::msg::ContextEdit>(
      session::msg::ContextEdit{std::move(phase), std::move(target), expected});
  bool handed = true;
  try {
    // The phases have been moved into the message at this point, so a failed send cannot be
    // repeated from here. Only a closed channel is turned into the "ended" error; other exceptions
    // pass through unchanged.
    auto sending = running->send(session::msg::CommitContext{std::move(edit), std::move(reply)});
    co_await std::move(sending);
  } catch (const zc_runtime::ChannelClosed&) {
    handed = false;
  }
  if (!handed) throw zc_core::Error("Recording has ended");
  // A reply slot dropped unanswered throws the reply channel's error.
  auto receiving = answer.receive();
  auto result = co_await std::move(receiving);
  // The caller gets the phase the session replied with, not the one that was sent.
  co_return std::move(result.get());
}

// Works in two steps: prepare_edit builds and checks the new phase on a blocking worker, then
// either the running session or the store commits it. Both routes answer the phase as committed.
boost::asio::awaitable<Answer> set_recording_context(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto edit = ContextEdit::deserialize(args.get<zc_core::json::Value>("edit"));
  auto engine = shared.state->engine;
  auto prepared_work = 
      [engine, id, edit = std::move(edit)] { return prepare_edit(*engine, id, edit); };
  auto prepared_task = off_main(std::move(prepared_work));
  auto prepared = co_await std::move(prepared_task);
  // Taken out before prepared is moved into the closure below; the order of captures would
  // otherwise matter.
  const auto expected = static_cast<std::uint64_t>(prepared.target.revision);
  if (prepared.live) {
    // This branch awaits the session directly and needs no blocking worker of its own.
    auto handing = commit_live(engine, id, std::move(prepared.phase), prepared.target, expected);
    auto stored = co_await std::move(handing);
    co_return record_answer(stored);
  }
  // The closure is mutable because it moves the phase out of its captured copy, so it can run only
  // once.
  auto stored_work = [engine, id, prepared = std::move(prepared), expected]() mutable {
    return engine->commit_recording_context(id, std::move(prepared.phase), prepared.target,
                                            expected, false);
  };
  auto stored_task = off_main(std::move(stored_work));
  auto stored = co_await std::move(stored_task);
  co_return record_answer(stored);
}

}  // namespace

// The names must equal those in the command table. Rows marked sync are linked through sync, and
// rows marked async or async_blocking both go through async, because a blocking command here is a
// coroutine that moves its own work off the main runtime.
void link_context_commands(Bodies& bodies) {
  bodies.sync("context_projects", context_projects);
  bodies.async("save_context_project", save_context_project);
  bodies.sync("delete_context_project", delete_context_project);
  bodies.async("choose_context_sources", choose_context_sources);
  bodies.async("preview_context_document", preview_context_document);
  bodies.sync("recording_context", recording_context);
  bodies.async("set_recording_context", set_recording_context);
  bodies.sync("context_summary_provider", context_summary_provider);
  bodies.async("preview_recording_document", preview_recording_document);
}

}  // namespace harkwell_desktop::main
