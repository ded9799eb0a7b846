#include "final_report.hpp"

#include "usage_entry.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/model_deadline.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

bool has_content(const std::vector<zc_core::context::ContextPhase>& phases) {
  for (const auto& phase : phases) {
    const auto& p = phase.prompt;
    if (!p.sections.empty() || !p.instructions.empty() || !p.glossary.empty() ||
        !p.focus.empty() || !phase.documents.empty())
      return true;
  }
  return false;
}

// What the gate and the report need from the store; a read error counts as no content, no row.
struct Facts {
  bool context_content = false;
  std::optional<std::string> title;
};

Facts read_facts(zc_store::Store& store, const std::string& id) {
  Facts facts;
  try {
    facts.context_content = has_content(store.recording_context(id));
  } catch (const std::exception&) {
  }
  try {
    if (auto row = store.session(id)) facts.title = row->title;
  } catch (const std::exception&) {
  }
  return facts;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> write_final_report(
    std::shared_ptr<Engine> engine, std::string id, std::string title, bool capped,
    std::shared_ptr<session::ModelDeadline> deadline) {
  std::shared_ptr<const zc_insight::llm::Llm> client = engine->llm();
  if (!client) co_return std::nullopt;
  if (deadline) client = deadline->bound(std::move(client));
  auto read = [store = engine->store(), id] { return read_facts(*store, id); };
  const Facts facts = co_await zc_runtime::blocking(std::move(read));
  // The cap holds back reports that would send documents and prompts.
  if (capped && facts.context_content && engine->over_budget()) co_return std::nullopt;

  std::optional<zc_insight::llm::Usage> usage;
  std::optional<std::string> error;
  try {
    usage = co_await engine->summarize_session(id, std::move(client), engine->config().output_lang,
                                               facts.title.value_or(title));
  } catch (const zc_insight::llm::FailureWithUsage& e) {
    usage = e.usage();
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (usage) {
    auto add = [store = engine->store(), id, u = *usage] {
      try {
        add_model_usage(*store, id, u);
      } catch (const std::exception&) {
      }
    };
    co_await zc_runtime::blocking(std::move(add));
  }
  if (!error) engine->emit(zc_core::events::Report{id, true});
  co_return error;
}

}  // namespace zc_engine
