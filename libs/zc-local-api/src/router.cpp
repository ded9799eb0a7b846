// The route table: matching, the order of the checks and the translation of handler failures.
#include "zc_local_api/router.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "zc_local_api/api_error.hpp"
#include "zc_local_api/auth.hpp"
#include "zc_local_api/query.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

// Maps a method and path to a handler and turns what the handler throws into a response. A request
// passes from handle through cors to dispatch, which finds the route and checks authorization, and
// then to call, which picks the method and runs the handler. Routes are kept by pattern, each with
// its own list of methods, so an unknown path gives 404 and a known path with another method gives
// 405. Pointers from find lead into routes_, so add must not run while requests are being served.
constexpr std::string_view kHealthPath = "/v1/health";

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped, so "/v1/health" gives two segments, while "/v1/health/"
  // gives three, the last one empty, and does not match the same route. The views point into the
  // caller's path.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Router::Router(ApiState state) : state_(std::move(state)) {}

void Router::add(std::string method, std::string_view path, RouteHandler handler,
                 std::size_t body_limit) {
  Route* route = nullptr;
  for (auto& r : routes_) {
    // Patterns are compared as text, so "/a/{x}" and "/a/{y}" would be two separate routes.
    if (r.path == path) route = &r;
  }
  if (route == nullptr) {
    Route r;
    r.path = std::string(path);
    for (const auto segment : split_path(path)) r.segments.emplace_back(segment);
    routes_.push_back(std::move(r));
    // Taken after push_back, which may move the routes and leave earlier pointers dangling.
    route = &routes_.back();
  }
  for (auto& m : route->methods) {
    if (m.name == method) {
      // Adding the same method and path again replaces the handler and limit instead of making a
      // second entry.
      m.handler = std::move(handler);
      m.body_limit = body_limit;
      return;
    }
  }
  route->methods.push_back(Method{std::move(method), std::move(handler), body_limit});
}

std::vector<std::string> Router::pairs() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) {
    for (const auto& m : r.methods) out.push_back(m.name + " " + r.path);
  }
  return out;
}

const Router::Route* Router::find(std::string_view path, std::vector<std::string>& params) const {
  const auto segments = split_path(path);
  const Route* best = nullptr;
  std::size_t best_params = 0;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::size_t count = 0;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (is_param(route.segments[i])) {
        // A parameter needs some text: "/v1/sessions/" does not match "/v1/sessions/{id}".
        match = !segments[i].empty();
        ++count;
      } else {
        // Literal segments are compared undecoded.
        match = route.segments[i] == segments[i];
      }
    }
    // A literal segment wins over a parameter ("/v1/voices/model" over "/v1/voices/{voice}").
    if (match && (best == nullptr || count < best_params)) {
      best = &route;
      best_params = count;
    }
  }
  if (best != nullptr) {
    params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Decoding after the split keeps an encoded slash inside its parameter: "a%2Fb" becomes the
      // single value "a/b". Values are in path order, which is the index path_text takes.
      if (is_param(best->segments[i])) params.push_back(percent_decode(segments[i]));
    }
  }
  return best;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
  Next next = [this, &request] { return dispatch(request); };
  co_return co_await cors(state_, request, std::move(next));
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  std::vector<std::string> params;
  const Route* route = find(request.path(), params);
  // The health route is answered before the authorization check, whatever the method; a method it
  // lacks still gets 405 from call.
  if (route != nullptr && route->path == kHealthPath) {
    co_return co_await call(*route, request, std::move(params));
  }
  // Checked before the 404, so an unauthorized caller gets the same answer for known and unknown
  // paths.
  if (!authorized(state_, request)) co_return unauthorized();
  if (route == nullptr) co_return empty_answer(404);
  co_return co_await call(*route, request, std::move(params));
}

boost::asio::awaitable<Response> Router::call(const Route& route, Request& request,
                                              std::vector<std::string> params) const {
  const Method* method = nullptr;
  for (const auto& m : route.methods) {
    if (m.name == request.method) method = &m;
  }
  if (method == nullptr) co_return empty_answer(405);
  // Lives in this coroutine's frame, so the reference given to the handler holds until the handler
  // has finished.
  ApiRequest api{state_, request, std::move(params), method->body_limit};
  Response answer;
  try {
    answer = co_await method->handler(api);
  } catch (const ApiError& e) {
    answer = e.response();
  } catch (const QueryError& e) {
    answer = plain_answer(400, e.what());
  } catch (const zc_net::server::BodyTooLarge&) {
    answer = plain_answer(413, "Failed to buffer the request body: length limit exceeded");
  } catch (const boost::system::system_error& e) {
    // A cancelled operation is passed on rather than answered, so that cancellation reaches the
    // awaiting coroutine. This handler must stay ahead of the std::exception one, which would also
    // catch it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    answer = ApiError(e).response();
  } catch (const std::exception& e) {
    answer = ApiError(e).response();
  }
  co_return answer;
}

}  // namespace zc_local_api
