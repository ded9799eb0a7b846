// The model steps of finishing a recording: the insight loop of an after-mode pass, stale
// insights demoted, the loop's last round awaited, and the final report.
#include "../usage_entry.hpp"
#include "task.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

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

}  // namespace

boost::asio::awaitable<void> SessionTask::start_after_insights() {
  if (jobs->has_insight_queue()) co_return;
  auto read_captions = [store = engine->store(), id = id] {
    TranscriptBatch captions;
    try {
      for (auto& event : store->transcript(id)) {
        if (event.engine.starts_with("caption:")) captions.push_back(std::move(event));
      }
    } catch (const std::exception&) {
    }
    return captions;
  };
  start_insight_loop(co_await zc_runtime::blocking(std::move(read_captions)));
}

boost::asio::awaitable<void> SessionTask::demote_stale_insights() {
  try {
    (void)co_await zc_insight::demote_stale(engine->store(), id);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> SessionTask::end_insight_loop() {
  jobs->close_insight_queue();
  if (!insight_task) co_return;
  try {
    co_await insight_task.join();
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> SessionTask::final_report() {
  std::shared_ptr<const zc_insight::llm::Llm> client = engine->llm();
  if (!client) co_return;
  struct Facts {
    bool context_content = false;
    std::optional<std::string> title;
  };
  auto read = [store = engine->store(), id = id] {
    Facts facts;
    try {
      facts.context_content = has_content(store->recording_context(id));
    } catch (const std::exception&) {
    }
    try {
      if (auto row = store->session(id)) facts.title = row->title;
    } catch (const std::exception&) {
    }
    return facts;
  };
  const Facts facts = co_await zc_runtime::blocking(std::move(read));
  // The cap holds back reports that would send documents and prompts; a plain recording is
  // reported whatever the day's spending.
  if (facts.context_content && engine->over_budget()) co_return;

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
    auto add = [store = engine->store(), id = id, u = *usage] {
      try {
        add_model_usage(*store, id, u);
      } catch (const std::exception&) {
      }
    };
    co_await zc_runtime::blocking(std::move(add));
  }
  if (error) {
    zc_runtime::logger("zc_engine")->warn("report failed session={} error={}", id, *error);
    emit_status("stopping", "report_error: " + *error);
    co_return;
  }
  engine->emit(zc_core::events::Report{id, true});
}

}  // namespace zc_engine::session
