#pragma once
// The route table of the local API: method and path pairs (a "{name}" segment takes any one
// non-empty segment, a literal segment wins over it), each with its handler and body limit,
// wrapped in the origin policy and, for all but GET "/v1/health", the token check. Built once,
// then shared read-only by every connection; handle() is safe to call from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_local_api/api_state.hpp"
#include "zc_net/http_server.hpp"

namespace zc_local_api {

using zc_net::server::Request;
using zc_net::server::Response;

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kTranscribeBodyLimit = 4'194'304;

// One request as a handler sees it: the shared state, the HTTP request, the path parameters in
// the order of the path's "{name}" segments (percent-decoded) and the route's body limit.
struct ApiRequest {
  ApiState state;
  Request& http;
  std::vector<std::string> params;
  std::size_t body_limit = kDefaultBodyLimit;

  // The body within the route's limit; BodyTooLarge becomes 413 in the router.
  boost::asio::awaitable<std::string> body() { return http.body(body_limit); }
};

// A handler: its answer, or a throw. ApiError, QueryError and BodyTooLarge become their answers;
// any other error becomes ApiError of its text.
using RouteHandler = std::function<boost::asio::awaitable<Response>(ApiRequest&)>;

class Router {
 public:
  explicit Router(ApiState state);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Enters a pair, or replaces the handler of a pair already there. `body_limit` is for handlers
  // that read a body.
  void add(std::string method, std::string_view path, RouteHandler handler,
           std::size_t body_limit = kDefaultBodyLimit);

  // Answers one request: origin policy, routing, token check, handler (404 and 405 with empty
  // bodies for a path outside the table and a method the path does not take).
  boost::asio::awaitable<Response> handle(Request& request) const;

  const ApiState& state() const { return state_; }
  // The pairs in the order entered, as "METHOD path".
  std::vector<std::string> pairs() const;

 private:
  struct Method {
    std::string name;
    RouteHandler handler;
    std::size_t body_limit;
  };
  struct Route {
    std::string path;
    std::vector<std::string> segments;
    std::vector<Method> methods;
  };
  const Route* find(std::string_view path, std::vector<std::string>& params) const;
  boost::asio::awaitable<Response> dispatch(Request& request) const;
  boost::asio::awaitable<Response> call(const Route& route, Request& request,
                                        std::vector<std::string> params) const;

  ApiState state_;
  std::vector<Route> routes_;
};

// The local API's full table over `state` (the 34 pairs; those whose handlers are not in yet
// answer 501 after reading their body within the route's limit).
std::shared_ptr<Router> router(ApiState state);

// GET "/v1/health": 200 {"app":"harkwell","ok":true,"protocol":1,"version":"0.1.0"}.
boost::asio::awaitable<Response> health(ApiRequest& request);
// GET "/v1/status": the engine's status record, keys in declared order.
boost::asio::awaitable<Response> status(ApiRequest& request);
// POST "/v1/sse-ticket": a new ticket, {"ticket": ...}; the body is not read.
boost::asio::awaitable<Response> sse_ticket(ApiRequest& request);

}  // namespace zc_local_api
