#pragma once
// What the tests of the engine's model work share: an engine over a scripted model with short
// loop timings, live recording rows with a prompt, stored transcript events and the usage ledger.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/session/insight_loop.hpp"
#include "zc_test/fake_llm.hpp"

namespace zc_engine::testing {

using session::TranscriptBatch;
using zc_core::config::LiveSummary;
using zc_insight::llm::testing::FakeLlm;

inline zc_core::TranscriptEvent event(const std::string& session, int n, std::int64_t start,
                               std::string text) {
  zc_core::TranscriptEvent e;
  e.id = session + ":e" + std::to_string(n);  // event ids are unique across recordings
  e.session_id = session;
  e.start_ms = start;
  e.end_ms = start + 900;
  e.revision = 1;
  e.state = "final";
  e.text = std::move(text);
  e.lang = "en";
  e.engine = "test";
  return e;
}

inline std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " word" : "word");
  return text;
}

inline LiveSummary with_instructions() {
  LiveSummary p;
  p.instructions = "Track the budget.";
  return p;
}

inline LiveSummary with_focus() {
  LiveSummary p;
  p.focus.push_back(zc_core::config::FocusPoint{"Budget", {"budget"}});
  return p;
}

class InsightTest : public EngineTest {
 protected:
  InsightTest() { llm_ = fake_; }

  // Starts the engine with short loop timings.
  void start_engine(const std::function<void(zc_core::config::Config&)>& adjust = {}) {
    auto config = offline_config();
    auto& t = config.summary_tuning;
    t.interval_secs = 3;
    t.configured_interval_secs = 2;
    t.focus_interval_secs = 1;
    t.configured_timeout_secs = 1;
    if (adjust) adjust(config);
    start(std::move(config));
  }

  // A live recording row whose first phase carries `prompt`.
  std::string recording(const LiveSummary& prompt = {}) {
    auto& store = *engine_->store();
    const auto source = store.create_source({"mic", "Test recording", {}, {}, {}, {}});
    const auto id = store.begin_context_session(
        source, "live", 16000, 16, {}, zc_core::context::ContextPhase::initial(prompt, std::nullopt),
        std::nullopt);
    store.set_status(id, "capturing", std::nullopt);
    return id;
  }

  // Stores the events and returns them as one batch.
  TranscriptBatch stored(std::vector<zc_core::TranscriptEvent> events) {
    for (const auto& e : events) engine_->store()->insert_transcript(e, "live");
    return events;
  }

  std::vector<std::string> usage_rows() {
    return engine_->store()->locked([](zc_store::Connection& conn) {
      std::vector<std::string> rows;
      auto st = conn.prepare("SELECT session_id, provider, unit, qty, usd FROM usage_ledger");
      while (st.step()) {
        rows.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + " " +
                       std::to_string(static_cast<int>(st.real(3))));
      }
      return rows;
    });
  }

  std::shared_ptr<FakeLlm> fake_ = std::make_shared<FakeLlm>();
};

}  // namespace zc_engine::testing
