#pragma once
// What the live insight tests share beyond the report fixture: running a round, superseding an
// event, dropping a recording's stored phases as an older file has none, reading the usage a
// failure carries, and the stored revisions of a recording.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "llm_peer.hpp"
#include "report_fixture.hpp"
#include "zc_insight/reducer.hpp"

namespace zc_insight::testing {

class LiveTest : public ReportTest {
 protected:
  ReduceResult round(const std::string& id, std::vector<TranscriptEvent> events,
                     zc_core::config::SummaryTuning tuning = {}, std::string lang = "en") {
    return run(reduce_with_config(store_, id, std::move(events), std::move(lang), llm_, tuning));
  }

  // Replaces the event by a correction with id `new_id`.
  void supersede(const std::string& id, const TranscriptEvent& e, const std::string& new_id) {
    store_->replace_range(id, e.start_ms, e.end_ms,
                          {make_event(id, new_id, e.start_ms, e.text + " (corrected)")}, "live");
  }

  // Makes the recording look like a file written before context phases were stored.
  void drop_phases(const std::string& id) {
    store_->locked([&](zc_store::Connection& c) {
      c.prepare("DELETE FROM context_phases WHERE session_id = ?1").bind(1, id).run();
    });
  }

  // Every stored revision of the recording, retracted ones included, as "key#revision state".
  std::vector<std::string> stored(const std::string& id) {
    std::vector<std::string> out;
    store_->locked([&](zc_store::Connection& c) {
      auto st = c.prepare(
          "SELECT insight_key, revision, state FROM insight_events WHERE session_id = ?1 "
          "ORDER BY insight_key, revision");
      st.bind(1, id);
      while (st.step())
        out.push_back(st.text(0) + "#" + std::to_string(st.int64(1)) + " " + st.text(2));
    });
    return out;
  }

  // The usage a failure carries, none when it is no FailureWithUsage.
  static std::optional<llm::Usage> usage_of(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const llm::FailureWithUsage& e) {
      return e.usage();
    } catch (...) {
      return std::nullopt;
    }
  }

  // Runs `fn` and returns what it threw; fails the test when it threw nothing.
  template <class Fn>
  static std::exception_ptr failure_of(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "no failure";
    return nullptr;
  }
};

}  // namespace zc_insight::testing
