#pragma once
// The recording control routes: list, start, read, change, delete, stop, cancel and retry
// transcription of recordings. Thin handlers over the engine; store and file work runs on the
// blocking pool. Each handler answers JSON (keys in ascending order) or throws for the router.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_core/sources.hpp"
#include "zc_local_api/router.hpp"
#include "zc_store/session_row.hpp"

namespace zc_local_api {

// The query of GET "/v1/sessions".
struct ListQ {
  std::optional<std::string> status;

  // Throws QueryError ("status" given twice).
  static ListQ read(std::string_view raw_query);
  // Only "active", exactly so spelt, narrows the list.
  bool active_only() const { return status && *status == "active"; }
};

// The body of POST "/v1/sessions"; the array form holds all seven fields.
struct CreateSession {
  zc_core::SourceSpec source;
  std::optional<zc_core::SummaryMode> summary_mode;
  std::optional<std::string> title;
  bool force = false;
  bool wait_for_audio = false;
  std::optional<std::string> browser_client_id;
  std::optional<std::string> context_project_id;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("source", &CreateSession::source),
                      field("summary_mode", &CreateSession::summary_mode),
                      field("title", &CreateSession::title),
                      field("force", &CreateSession::force).dflt(),
                      field("wait_for_audio", &CreateSession::wait_for_audio).dflt(),
                      field("browser_client_id", &CreateSession::browser_client_id),
                      field("context_project_id", &CreateSession::context_project_id)};
  }
};

// The body of PATCH "/v1/sessions/{id}": every key optional; the array form holds all four.
struct Patch {
  std::optional<zc_core::SummaryMode> summary_mode;
  std::optional<std::string> title;
  std::optional<bool> paused;
  std::optional<std::string> name;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("summary_mode", &Patch::summary_mode), field("title", &Patch::title),
                      field("paused", &Patch::paused), field("name", &Patch::name)};
  }
};

// GET "/v1/sessions": the newest 200 recordings with their transcription health.
boost::asio::awaitable<Response> list_sessions(ApiRequest& request);
// POST "/v1/sessions": starts a recording at 16 kHz, 16 bits; {"ingest_path", "session",
// "warnings"}.
boost::asio::awaitable<Response> create_session(ApiRequest& request);
// GET "/v1/sessions/{id}": {"active", "asr", "backlog", "gaps", "has_report", "session"}; 404
// "no session {id}".
boost::asio::awaitable<Response> get_session(ApiRequest& request);
// PATCH "/v1/sessions/{id}": mode, title, pause, name in that order; 404 "no session {id}" with
// nothing changed for a recording the store does not hold.
boost::asio::awaitable<Response> patch_session(ApiRequest& request);
// DELETE "/v1/sessions/{id}": the engine's delete on the blocking pool.
boost::asio::awaitable<Response> delete_session(ApiRequest& request);
// POST "/v1/sessions/{id}/stop" and ".../cancel": queued, {"ok":true}.
boost::asio::awaitable<Response> stop_session(ApiRequest& request);
boost::asio::awaitable<Response> cancel_session(ApiRequest& request);
// POST "/v1/sessions/{id}/retry-asr": {"queued": n}.
boost::asio::awaitable<Response> retry_asr(ApiRequest& request);

// {"ok":true}, the answer of the routes that only act.
Response ok_answer();
// A 200 answer carrying JSON text.
Response json_answer(std::string body);
// The compact text of a record's value form: keys in ascending order at every depth.
template <class T>
std::string sorted_compact(const T& x) {
  return zc_core::json::dump_compact(zc_core::json::to_value(x));
}
// The store's row of a recording, or ApiError "no session {id}". Blocking.
zc_store::SessionRow stored_session(zc_engine::Engine& engine, const std::string& id);

}  // namespace zc_local_api
