// The final report of a finished recording, made when the user asks for it.
#include "usage_entry.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

// The stored title, or none for an unknown recording. Blocking.
std::optional<std::string> stored_title(zc_store::Store& store, const std::string& id) {
  auto row = store.session(id);
  if (!row) return std::nullopt;
  return row->title;
}

}  // namespace

boost::asio::awaitable<void> Engine::generate_summary(std::string id) {
  auto read_row = [store = store_, id] { return stored_title(*store, id); };
  const std::optional<std::string> title = co_await zc_runtime::blocking(std::move(read_row));
  if (!title) throw zc_core::Error("no session " + id);
  if (is_active(id)) throw zc_core::Error("End the recording before generating a summary");

  auto read_transcript = [store = store_, id] { return store->transcript(id).empty(); };
  const bool empty = co_await zc_runtime::blocking(std::move(read_transcript));
  if (empty) throw zc_core::Error("Generate a transcript before generating a summary");

  std::shared_ptr<const zc_insight::llm::Llm> client = llm();
  if (!client) throw zc_core::Error("No summary provider API key is configured");
  std::string output_lang = config().output_lang;

  bool published = false;
  auto summary = summarize_session(id, std::move(client), std::move(output_lang), *title,
                                   &published);
  const std::optional<zc_insight::llm::Usage> usage = co_await std::move(summary);

  if (usage) {
    auto add = [store = store_, id, u = *usage] { add_model_usage(*store, id, u); };
    try {
      co_await zc_runtime::blocking(std::move(add));
    } catch (const std::exception& e) {
      // The report is written either way; a lost ledger row only understates the spending.
      zc_runtime::logger("zc_engine")
          ->warn("Could not record summary usage session={} error={}", id, e.what());
    }
  }
  // The transcript or the context moved on while the model worked: the page holds a stale view.
  if (!published) throw zc_core::Error("Recording context changed. Reload and try again.");
  emit(zc_core::events::Report{id, true});
}

}  // namespace zc_engine
