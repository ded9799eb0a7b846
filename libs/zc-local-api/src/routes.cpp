// The table of the local API and the routes of this library's own: health and status. Routes
// whose handlers live elsewhere are entered here too, so the table stays in one place.
#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/bridge_routes.hpp"
#include "zc_local_api/browser_channel.hpp"
#include "zc_local_api/content_routes.hpp"
#include "zc_local_api/events.hpp"
#include "zc_local_api/model_routes.hpp"
#include "zc_local_api/router.hpp"
#include "zc_local_api/session_routes.hpp"
#include "zc_local_api/voice_routes.hpp"
#include "zc_local_api/ws.hpp"

namespace zc_local_api {

// Builds the route table that binds each method and path to its handler, and answers health and
// status itself. Health returns a fixed JSON text without touching the engine, while status
// serializes what the engine reports at that moment. The table is filled completely before the
// shared Router is returned.
boost::asio::awaitable<Response> health(ApiRequest&) {
  co_return Response::text(200, "application/json",
                           R"({"app":"harkwell","ok":true,"protocol":1,"version":"0.1.0"})");
}

boost::asio::awaitable<Response> status(ApiRequest& request) {
  co_return Response::text(200, "application/json",
                           zc_core::json::to_compact(request.state.engine->status()));
}

std::shared_ptr<Router> router(ApiState state) {
  auto r = std::make_shared<Router>(std::move(state));
  // This path must stay equal to kHealthPath in router.cpp, or the route falls under the
  // authorization check.
  r->add("GET", "/v1/health", health);
  r->add("GET", "/v1/status", status);
  r->add("GET", "/v1/apps", apps);
  r->add("GET", "/v1/browser-sources", browser_sources::upgrade);
  r->add("POST", "/v1/sse-ticket", sse_ticket);
  r->add("GET", "/v1/sessions", list_sessions);
  r->add("POST", "/v1/sessions", create_session);
  // Adds with the same pattern share one route, so the pattern must be spelled identically for
  // each method.
  r->add("GET", "/v1/sessions/{id}", get_session);
  r->add("PATCH", "/v1/sessions/{id}", patch_session);
  r->add("DELETE", "/v1/sessions/{id}", delete_session);
  r->add("POST", "/v1/sessions/{id}/stop", stop_session);
  r->add("POST", "/v1/sessions/{id}/cancel", cancel_session);
  r->add("GET", "/v1/sessions/{id}/transcript", transcript);
  r->add("GET", "/v1/sessions/{id}/insights", insights);
  r->add("GET", "/v1/sessions/{id}/report", report);
  r->add("GET", "/v1/sessions/{id}/missed", missed);
  r->add("GET", "/v1/sessions/{id}/export", export_session);
  r->add("GET", "/v1/sessions/{id}/markers", markers);
  r->add("POST", "/v1/sessions/{id}/markers", add_marker);
  r->add("POST", "/v1/sessions/{id}/retry-asr", retry_asr);
  r->add("GET", "/v1/sessions/{id}/audio", session_audio);
  r->add("GET", "/v1/sessions/{id}/speakers", session_speakers);
  // Two parameters: id is index 0 and idx is index 1 for path_text and path_i64.
  r->add("POST", "/v1/sessions/{id}/speakers/{idx}", name_speaker);
  r->add("GET", "/v1/voices", voices);
  // The path picks the route before the method is looked at, so "/v1/voices/model" always lands
  // here and offers GET only; PATCH or DELETE on it gets 405. The order of the adds does not
  // matter for this.
  r->add("GET", "/v1/voices/model", voice_model);
  r->add("PATCH", "/v1/voices/{voice}", rename_voice);
  r->add("DELETE", "/v1/voices/{voice}", delete_voice);
  // Sets its own body limit; the other routes take the default of add.
  r->add("POST", "/v1/asr/transcribe", asr_transcribe, kTranscribeBodyLimit);
  r->add("POST", "/v1/llm/chat", llm_chat);
  r->add("GET", "/v1/search", search);
  r->add("GET", "/v1/events", events);
  // create_session hands out this path through kIngestPrefix in session_routes.cpp, so the two
  // must change together.
  r->add("GET", "/v1/ingest/{id}", ws::ingest);
  r->add("GET", "/v1/bridge/routes", bridge::routes);
  r->add("GET", "/v1/bridge/{id}/pcm", bridge::pcm);
  return r;
}

}  // namespace zc_local_api
