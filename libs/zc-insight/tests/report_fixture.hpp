#pragma once
// What the report tests share: a runtime, a store on a real zc.db in a temporary folder, helpers
// that create recordings with context phases, transcript events and insights, and the scripted
// model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_llm.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/report.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_store/store.hpp"
#include "zc_test/documents.hpp"

namespace zc_insight::testing {

using llm::testing::FakeLlm;
using zc_core::TranscriptEvent;
using zc_core::context::ContextPhase;

inline TranscriptEvent make_event(const std::string& session, std::string id, std::int64_t start,
                                  std::string text) {
  TranscriptEvent e;
  e.id = std::move(id);
  e.session_id = session;
  e.start_ms = start;
  e.end_ms = start + 1000;
  e.revision = 1;
  e.state = "final";
  e.text = std::move(text);
  e.lang = "en";
  e.engine = "test";
  return e;
}

inline zc_core::Insight make_insight(const std::string& session, std::string key, std::string kind,
                                     std::string text, const std::vector<TranscriptEvent*>& cites,
                                     std::string state = "confirmed") {
  zc_core::Insight i;
  i.id = zc_core::new_id();
  i.session_id = session;
  i.key = std::move(key);
  i.revision = 1;
  i.kind = std::move(kind);
  i.state = std::move(state);
  i.text = std::move(text);
  for (const auto* e : cites) i.evidence.push_back({e->id, e->start_ms, e->end_ms});
  i.created_at = "2024-05-01T10:00:00Z";
  return i;
}

// A bullet object of a model answer.
inline zc_core::json::Value bullet(const std::string& text, std::vector<std::string> ids) {
  return zc_core::json::Value{{"text", text}, {"evidence", ids}};
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : rt_(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}) {
    rt_.start();
  }
  ~ReportTest() override { rt_.stop(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // A recording whose first phase is `phase` (start 0, revision 1 unless set).
  std::string new_recording(ContextPhase phase = ContextPhase::initial({}, std::nullopt)) {
    const auto source = store_->create_source(zc_store::NewSource{
        "mic", "Meeting", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return store_->begin_context_session(source, "after", 16000, 16, phase.prompt, phase,
                                         std::nullopt);
  }
  // Adds a phase starting at `start_ms` with the given preset, project name and documents;
  // returns it as stored.
  ContextPhase add_phase(const std::string& id, std::int64_t start_ms,
                         std::optional<std::string> project_name = std::nullopt,
                         zc_core::config::LiveSummary prompt = {},
                         std::vector<zc_core::context::ContextDocument> documents = {}) {
    const auto phases = store_->recording_context(id);
    ContextPhase phase = phases.back();
    phase.start_ms = start_ms;
    phase.project_name = std::move(project_name);
    phase.prompt = std::move(prompt);
    phase.documents = std::move(documents);
    return store_->commit_context_edit(id, phase, phases.back(), store_->context_revision(id),
                                       true);
  }
  // Appends events "<prefix>0", "<prefix>1", ... with the given texts, 10 s apart from `start`.
  std::vector<TranscriptEvent> add_events(const std::string& id, const std::string& prefix,
                                          std::int64_t start,
                                          const std::vector<std::string>& texts) {
    std::vector<TranscriptEvent> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto e = make_event(id, prefix + std::to_string(i),
                          start + static_cast<std::int64_t>(i) * 10000, texts[i]);
      store_->insert_transcript(e, "live");
      out.push_back(std::move(e));
    }
    return out;
  }

  std::optional<llm::Usage> report_of(const std::string& id, std::string lang = "en",
                                      std::string title = "Weekly sync") {
    return run(report(store_, llm_, id, std::move(lang), std::move(title)));
  }
  // The user object of the n-th model call.
  zc_core::json::Value request(std::size_t n) const {
    return zc_core::json::parse(llm_->calls().at(n).user);
  }

  zc_runtime::Runtime rt_;
  zc_test::TempDir dir_;
  std::shared_ptr<zc_store::Store> store_ = zc_store::Store::open((dir_.path() / "zc.db").string());
  std::shared_ptr<FakeLlm> llm_ = std::make_shared<FakeLlm>();
};

}  // namespace zc_insight::testing
