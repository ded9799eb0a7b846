// The table of the local API and the routes of this library's own: health and status. Routes
// whose handlers live elsewhere are entered here too, so the table stays in one place.
#include <nlohmann/json.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/events.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

namespace {

// A route whose handler is not in yet: reads its body within the route's limit (so the limit
// holds from the start) and answers 501.
RouteHandler pending(bool reads_body) {
  return [reads_body](ApiRequest& request) -> boost::asio::awaitable<Response> {
    if (reads_body) (void)co_await request.body();
    co_return json_answer(501, nlohmann::json{{"error", "not implemented"}});
  };
}

}  // namespace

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
  const auto none = pending(false);
  const auto body = pending(true);
  r->add("GET", "/v1/health", health);
  r->add("GET", "/v1/status", status);
  r->add("GET", "/v1/apps", none);
  r->add("GET", "/v1/browser-sources", none);
  r->add("POST", "/v1/sse-ticket", sse_ticket);
  r->add("GET", "/v1/sessions", none);
  r->add("POST", "/v1/sessions", body);
  r->add("GET", "/v1/sessions/{id}", none);
  r->add("PATCH", "/v1/sessions/{id}", body);
  r->add("DELETE", "/v1/sessions/{id}", none);
  r->add("POST", "/v1/sessions/{id}/stop", none);
  r->add("POST", "/v1/sessions/{id}/cancel", none);
  r->add("GET", "/v1/sessions/{id}/transcript", none);
  r->add("GET", "/v1/sessions/{id}/insights", none);
  r->add("GET", "/v1/sessions/{id}/report", none);
  r->add("GET", "/v1/sessions/{id}/missed", none);
  r->add("GET", "/v1/sessions/{id}/export", none);
  r->add("GET", "/v1/sessions/{id}/markers", none);
  r->add("POST", "/v1/sessions/{id}/markers", body);
  r->add("POST", "/v1/sessions/{id}/retry-asr", none);
  r->add("GET", "/v1/sessions/{id}/audio", none);
  r->add("GET", "/v1/sessions/{id}/speakers", none);
  r->add("POST", "/v1/sessions/{id}/speakers/{idx}", body);
  r->add("GET", "/v1/voices", none);
  r->add("GET", "/v1/voices/model", none);
  r->add("PATCH", "/v1/voices/{voice}", body);
  r->add("DELETE", "/v1/voices/{voice}", none);
  r->add("POST", "/v1/asr/transcribe", body, kTranscribeBodyLimit);
  r->add("POST", "/v1/llm/chat", body);
  r->add("GET", "/v1/search", none);
  r->add("GET", "/v1/events", events);
  r->add("GET", "/v1/ingest/{id}", none);
  r->add("GET", "/v1/bridge/routes", none);
  r->add("GET", "/v1/bridge/{id}/pcm", none);
  return r;
}

}  // namespace zc_local_api
