// The recording control routes.
#include "zc_local_api/session_routes.hpp"

#include <nlohmann/json.hpp>

#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/query.hpp"
#include "zc_local_api/request_readers.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

using zc_core::json::to_value;

// Serves listing, creating, reading, changing, stopping, cancelling, deleting and retrying
// sessions by calling the engine and its store. Most handlers read their input in the coroutine,
// pass a lambda with its own copies to zc_runtime::blocking and answer with JSON once it returns.
// The public functions that take a path or body wrap a matching steps coroutine in
// answer_refusals, so a Refusal becomes its response there. A missing session is an ApiError
// instead and is answered by Router::call.
constexpr std::string_view kIngestPrefix = "/v1/ingest/";

boost::asio::awaitable<Response> create_steps(ApiRequest& request) {
  const auto body = co_await json_body<CreateSession>(request);
  zc_engine::StartOptions options;
  options.source = body.source;
  options.title = body.title;
  // A body without a summary mode gets kLive.
  options.summary_mode = body.summary_mode.value_or(zc_core::SummaryMode::kLive);
  options.context_project_id = body.context_project_id;
  options.force = body.force;
  options.wait_for_audio = body.wait_for_audio;
  options.browser_client_id = body.browser_client_id;
  // Playback muting and the format are fixed here; the request body has no say in them.
  options.mute_playback = false;
  options.format = zc_core::RecordingFormat{16000, 16};
  auto engine = request.state.engine;
  // Captures the shared engine pointer and the options by value, so the job does not depend on the
  // request.
  auto start = [engine, options] { return engine->start_session_opts(options); };
  const auto started = co_await zc_runtime::blocking(std::move(start));
  // For a session id "abc" the client gets "/v1/ingest/abc", which is the path of the ingest route
  // in the table.
  nlohmann::json answer{{"ingest_path", std::string(kIngestPrefix) + started.row.id},
                        {"session", to_value(started.row)},
                        {"warnings", to_value(started.warnings)}};
  co_return json_answer(200, answer);
}

boost::asio::awaitable<Response> patch_steps(ApiRequest& request) {
  // The path is checked before the body is read, so a bad id is refused first.
  const std::string id = path_text(request, 0);
  const auto body = co_await json_body<Patch>(request);
  auto engine = request.state.engine;
  // Each step is applied in turn; a failure leaves the earlier ones in place.
  auto apply = [engine, id, body] {
    (void)stored_session(*engine, id);
    // Each test asks whether the field was sent, not what it holds: "paused": false still reaches
    // set_paused and an omitted field changes nothing.
    if (body.summary_mode) engine->set_mode(id, *body.summary_mode);
    if (body.title) engine->store()->set_title(id, *body.title);
    if (body.paused) engine->set_paused(id, *body.paused);
    if (body.name) {
      engine->store()->set_name(id, *body.name);
      // Read again after the rename so that the event carries the current status; if the row has
      // gone meanwhile, the status is an empty string.
      const auto row = engine->store()->session(id);
      engine->emit(zc_core::events::Status{id, row ? row->status : std::string(), "renamed"});
    }
  };
  // All changes run as one job, and the ok answer is sent only after the last one has returned.
  co_await zc_runtime::blocking(std::move(apply));
  co_return ok_answer();
}

}  // namespace

ListQ ListQ::read(std::string_view raw_query) {
  const Query query(raw_query);
  // Other keys are ignored. A repeated "status" throws QueryError, which Router::call turns into a
  // 400, so list_sessions needs no answer_refusals.
  return ListQ{query.text("status")};
}

Response ok_answer() { return json_answer(R"({"ok":true})"); }

// Takes text that is already serialized, which lets the callers build and dump large answers
// inside their blocking job.
Response json_answer(std::string body) {
  return Response::text(200, "application/json", std::move(body));
}

zc_store::SessionRow stored_session(zc_engine::Engine& engine, const std::string& id) {
  auto row = engine.store()->session(id);
  // The exception also leaves a blocking job through the co_await, so callers need no check of
  // their own for a missing row.
  if (!row) throw ApiError("no session " + id);
  return std::move(*row);
}

boost::asio::awaitable<Response> list_sessions(ApiRequest& request) {
  const auto query = ListQ::read(request.http.query());
  auto engine = request.state.engine;
  // The filter is worked out while capturing, before the job starts, so the query itself is not
  // carried along.
  auto list = [engine, active = query.active_only()] {
    // Moved into the answer's array, not copied: 200 rows are a tree of some thousand nodes.
    auto rows = engine->sessions_json(active);
    // An explicit array makes an empty list come out as "[]"; a default json value would be
    // "null".
    nlohmann::json list = nlohmann::json::array();
    list.get_ref<nlohmann::json::array_t&>().reserve(rows.size());
    for (auto& row : rows) list.push_back(std::move(row));
    return zc_core::json::dump_compact(list);
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(list)));
}

boost::asio::awaitable<Response> create_session(ApiRequest& request) {
  return answer_refusals(request, create_steps);
}

static boost::asio::awaitable<Response> get_session_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  auto engine = request.state.engine;
  auto detail = [engine, id] {
    // Comes first, so an unknown id ends the job before the engine is asked for anything else.
    const auto row = stored_session(*engine, id);
    nlohmann::json answer{{"session", to_value(row)},
                          {"active", engine->is_active(id)},
                          {"backlog", engine->backlog(id)}};
    answer["gaps"] = to_value(engine->store()->gaps(id));
    // Tells only whether a report exists; its content is left out of this answer.
    answer["has_report"] = engine->store()->report(id).has_value();
    answer["asr"] = to_value(engine->asr_health(id));
    return zc_core::json::dump_compact(answer);
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(detail)));
}

boost::asio::awaitable<Response> patch_session(ApiRequest& request) {
  return answer_refusals(request, patch_steps);
}

static boost::asio::awaitable<Response> delete_session_steps(ApiRequest& request) {
  auto engine = request.state.engine;
  // path_text runs while the lambda is being built, so a bad id is refused before any job starts.
  // The capture copies the string.
  auto remove = [engine, id = path_text(request, 0)] { engine->delete_session(id); };
  co_await zc_runtime::blocking(std::move(remove));
  co_return ok_answer();
}

static boost::asio::awaitable<Response> stop_session_steps(ApiRequest& request) {
  // Called straight from the coroutine without a blocking job, as is cancel_session below, so time
  // spent in the engine call holds up the executor's thread.
  request.state.engine->stop_session(path_text(request, 0), "user");
  co_return ok_answer();
}

static boost::asio::awaitable<Response> cancel_session_steps(ApiRequest& request) {
  request.state.engine->cancel_session(path_text(request, 0));
  co_return ok_answer();
}

static boost::asio::awaitable<Response> retry_asr_steps(ApiRequest& request) {
  auto engine = request.state.engine;
  auto retry = [engine, id = path_text(request, 0)] { return engine->retry_asr(id); };
  const std::size_t queued = co_await zc_runtime::blocking(std::move(retry));
  // The engine's count goes back to the client, for example {"queued":3}.
  co_return json_answer(200, nlohmann::json{{"queued", queued}});
}

boost::asio::awaitable<Response> get_session(ApiRequest& request) {
  // No coroutine itself: it returns the awaitable of answer_refusals, and request stays alive in
  // the frame of Router::call.
  return answer_refusals(request, get_session_steps);
}

boost::asio::awaitable<Response> delete_session(ApiRequest& request) {
  return answer_refusals(request, delete_session_steps);
}

boost::asio::awaitable<Response> stop_session(ApiRequest& request) {
  return answer_refusals(request, stop_session_steps);
}

boost::asio::awaitable<Response> cancel_session(ApiRequest& request) {
  return answer_refusals(request, cancel_session_steps);
}

boost::asio::awaitable<Response> retry_asr(ApiRequest& request) {
  return answer_refusals(request, retry_asr_steps);
}

}  // namespace zc_local_api
