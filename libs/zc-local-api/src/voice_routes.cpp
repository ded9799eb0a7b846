// The voice, speaker and application routes.
#include "zc_local_api/voice_routes.hpp"

#include <nlohmann/json.hpp>

#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/request_readers.hpp"
#include "zc_local_api/session_routes.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

// Reads the request's input on the coroutine, runs the engine call through zc_runtime::blocking
// and turns the result into a JSON or plain ok answer. The lambdas capture a copy of the engine
// pointer and of the input values, so the work handed over never refers back to the request.
// Routes that take path or body input are split in two: a steps coroutine does the work, and the
// public handler passes it to answer_refusals. Only voice_model calls the engine directly.
boost::asio::awaitable<Response> rename_steps(ApiRequest& request) {
  const std::string voice = path_text(request, 0);
  const auto body = co_await json_body<VoiceName>(request);
  auto engine = request.state.engine;
  auto rename = [engine, voice, name = body.name] {
    return sorted_compact(engine->rename_voice(voice, name));
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(rename)));
}

boost::asio::awaitable<Response> delete_steps(ApiRequest& request) {
  auto engine = request.state.engine;
  // The path value is read while the lambda is built, on the coroutine, and not later inside the
  // blocking work.
  auto remove = [engine, voice = path_text(request, 0)] { engine->delete_voice(voice); };
  co_await zc_runtime::blocking(std::move(remove));
  co_return ok_answer();
}

boost::asio::awaitable<Response> speakers_steps(ApiRequest& request) {
  auto engine = request.state.engine;
  // stored_session comes first and its result is dropped: if it throws for this id, the speakers
  // are never asked for. It uses the engine too, so it belongs inside the blocking work.
  auto list = [engine, id = path_text(request, 0)] {
    (void)stored_session(*engine, id);
    return sorted_compact(engine->speakers(id));
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(list)));
}

boost::asio::awaitable<Response> name_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  // Both path values are taken before the body is awaited, so a failure in reading them ends the
  // request without waiting for the body.
  const std::int64_t idx = path_i64(request, 1);
  const auto body = co_await json_body<SpeakerName>(request);
  auto engine = request.state.engine;
  auto name = [engine, id, idx, given = body.name] {
    (void)stored_session(*engine, id);
    return sorted_compact(engine->name_speaker(id, idx, given));
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(name)));
}

}  // namespace

boost::asio::awaitable<Response> apps(ApiRequest& request) {
  auto engine = request.state.engine;
  // The conversion to JSON text happens inside the lambda as well, so a long list is also
  // serialized away from the coroutine.
  auto list = [engine] { return zc_core::json::dump_compact(nlohmann::json(engine->list_apps())); };
  co_return json_answer(co_await zc_runtime::blocking(std::move(list)));
}

boost::asio::awaitable<Response> voice_model(ApiRequest& request) {
  co_return json_answer(zc_core::json::to_compact(request.state.engine->voice_model()));
}

boost::asio::awaitable<Response> voices(ApiRequest& request) {
  auto engine = request.state.engine;
  auto list = [engine] { return sorted_compact(engine->voices()); };
  co_return json_answer(co_await zc_runtime::blocking(std::move(list)));
}

boost::asio::awaitable<Response> rename_voice(ApiRequest& request) {
  // This is no coroutine itself: it returns the awaitable it gets from answer_refusals. The
  // request is passed on by reference and has to outlive that awaitable.
  return answer_refusals(request, rename_steps);
}
boost::asio::awaitable<Response> delete_voice(ApiRequest& request) {
  return answer_refusals(request, delete_steps);
}
boost::asio::awaitable<Response> session_speakers(ApiRequest& request) {
  return answer_refusals(request, speakers_steps);
}
boost::asio::awaitable<Response> name_speaker(ApiRequest& request) {
  return answer_refusals(request, name_steps);
}

}  // namespace zc_local_api
