// Context projects (saving with their checks, listing, deleting, previews) and the context of a
// recording (reading it, committing an edit, handing an edit to a running recording).
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/context_sources.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_insight/context_documents/sources.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {
namespace {

namespace text = zc_core::config::text;
using zc_core::context::ContextDocument;
using zc_core::context::ContextPhase;
using zc_core::context::ContextProject;

constexpr std::size_t kMaxProjectNameChars = 120;
constexpr std::string_view kProjectChanged = "Context project changed. Reload and try again.";

const ContextDocument& find_document(const std::vector<ContextDocument>& documents,
                                     const std::string& id) {
  for (const auto& document : documents)
    if (document.id == id) return document;
  throw zc_core::Error("Document not found");
}

}  // namespace

std::vector<std::string> without_repeated_sources(const std::vector<std::string>& sources) {
  std::set<std::string_view> seen;
  std::vector<std::string> kept;
  for (const auto& source : sources)
    if (seen.insert(text::trim(source)).second) kept.push_back(source);
  return kept;
}

std::vector<ContextProject> Engine::context_projects() const {
  return store_->context_projects();
}

ContextProject Engine::save_context_project(const zc_core::context::ContextProjectInput& input) {
  const std::string name(text::trim(input.name));
  if (name.empty() || text::code_points(name) > kMaxProjectNameChars)
    throw zc_core::Error("Enter a project name of up to 120 characters");

  // The project keeps its override; what must hold is the prompt it makes over the settings'.
  input.prompt.apply(config().global_prompt).validate();

  std::optional<std::int64_t> stored_revision;
  if (!input.id) {
    if (input.expected_revision) throw zc_core::Error(std::string(kProjectChanged));
  } else {
    stored_revision = store_->context_project(*input.id).revision;
    if (input.expected_revision && *input.expected_revision != *stored_revision)
      throw zc_core::Error(std::string(kProjectChanged));
  }

  ContextProject project;
  project.id = input.id ? *input.id : zc_core::new_id();
  project.name = name;
  project.revision = stored_revision ? *stored_revision + 1 : 1;
  project.prompt = input.prompt;
  project.sources = without_repeated_sources(input.sources);
  project.documents = zc_insight::context_documents::scan_and_remember(*store_, project.sources);
  // Replaces the project only while it still has the revision read above.
  store_->save_context_project(project, stored_revision);
  return project;
}

void Engine::delete_context_project(const std::string& id) {
  store_->delete_context_project(id);
}

std::vector<ContextPhase> Engine::recording_context(const std::string& id) const {
  return store_->recording_context(id);
}

std::string Engine::preview_context_document(const std::string& project_id,
                                             const std::string& document_id) {
  const auto project = store_->context_project(project_id);
  return zc_insight::context_documents::preview(*store_,
                                                find_document(project.documents, document_id));
}

std::string Engine::preview_recording_document(const std::string& id, std::int64_t revision,
                                               const std::string& document_id) {
  for (const auto& phase : store_->recording_context(id)) {
    if (phase.revision != revision) continue;
    return zc_insight::context_documents::preview(
        *store_, find_document(phase.available_documents, document_id));
  }
  throw zc_core::Error("Document not found");
}

boost::asio::awaitable<ContextPhase> Engine::set_recording_context(
    const std::string& id, ContextPhase phase, const ContextPhase& base,
    std::uint64_t expected_revision) {
  auto running = handle(id);
  auto [reply, answer] = zc_runtime::oneshot<session::Result<ContextPhase>>();
  auto edit = std::make_unique<session::msg::ContextEdit>(
      session::msg::ContextEdit{std::move(phase), base, expected_revision});
  if (running->try_offer(session::msg::CommitContext{std::move(edit), std::move(reply)}) !=
      zc_runtime::TrySendResult::sent)
    throw zc_core::Error("Recording has ended");
  // A reply slot dropped unanswered throws the reply channel's error.
  auto result = co_await answer.receive();
  co_return std::move(result.get());
}

}  // namespace zc_engine
