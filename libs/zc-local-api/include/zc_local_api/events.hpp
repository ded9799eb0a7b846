#pragma once
// GET "/v1/events": the engine's events as server-sent events ("data: " + the event's compact
// JSON + two line feeds), optionally narrowed to some recordings, with a keep-alive comment after
// quiet time. A reader too slow for the engine's channel skips the events it lost, silently.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_local_api/router.hpp"

namespace zc_local_api {

// The query of GET "/v1/events".
struct EventsQ {
  std::optional<std::string> sessions;  // recording ids separated by commas

  // Throws QueryError (for "sessions" given twice).
  static EventsQ read(std::string_view raw_query);
  // The recording filter: none without "sessions", else its comma-separated items as they are
  // (no trimming; empty items stay and match nothing).
  std::optional<std::vector<std::string>> filter() const;
};

boost::asio::awaitable<Response> events(ApiRequest& request);

}  // namespace zc_local_api
