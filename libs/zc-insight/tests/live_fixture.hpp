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
#include "zc_core/json/writer.hpp"
#include "zc_insight/context_documents/sources.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_test/http_server.hpp"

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

  // A phase whose preset has instructions and which has one reference document (a Markdown file
  // about the budget).
  ContextPhase phase_with_reference() {
    dir_.write("refs/budget.md", "# Budget\nThe launch budget is 40 thousand.");
    auto phase = ContextPhase::initial({}, std::nullopt);
    phase.prompt.instructions = "Track the budget";
    phase.documents =
        context_documents::scan_sources({(dir_.path() / "refs" / "budget.md").string()});
    return phase;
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

// The same with a loopback provider behind the configured-provider client, to see the bytes a
// provider receives.
class LiveOverHttp : public LiveTest {
 protected:
  LiveOverHttp() { server_.start(); }
  ~LiveOverHttp() override { server_.stop(); }

  // A client of one provider that answers every chat request with `content` as the message and
  // 50 prompt tokens.
  std::shared_ptr<llm::HttpLlm> provider_answering(const std::string& content) {
    std::string quoted;
    zc_core::json::append_string(quoted, content);
    server_.on("POST", "/v1/chat/completions",
               zc_test::Reply::json(
                   200, R"({"choices":[{"message":{"role":"assistant","content":)" + quoted +
                            R"(}}],"usage":{"prompt_tokens":50,"completion_tokens":9}})"));
    zc_core::config::LlmConfig config = zc_core::config::LlmConfig::json_blank();
    config.use = "local";
    config.providers["local"].base_url = server_.base_url() + "/v1";
    config.providers["local"].model = "m";
    return llm::HttpLlm::from_config(
        rt_.executor(), config,
        llm::LlmOptions{std::chrono::seconds(5), std::chrono::milliseconds(10)});
  }
  // The one request the provider received, parsed.
  zc_core::json::Value received() {
    const auto requests = server_.requests();
    if (requests.size() != 1) throw std::runtime_error("not one request");
    return zc_core::json::parse(requests[0].body);
  }

  zc_test::HttpServer server_;
};

}  // namespace zc_insight::testing
