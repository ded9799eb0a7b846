#pragma once
// The checks that guard the local API: the Host check (before everything), the origin policy
// (`cors`, around everything else) and the token check (`auth`, around every route but the
// health route), with the token, the tickets and the header readers they use. All functions are
// safe to call from any thread; no check logs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zc_local_api/api_state.hpp"
#include "zc_net/http_server.hpp"

namespace zc_local_api {

using zc_net::server::Request;
using zc_net::server::Response;
using Next = std::function<boost::asio::awaitable<Response>()>;

// 32 bytes from the operating system's secure random source as 64 lower-case hexadecimal
// digits: the API token and every ticket. Throws zc_core::Error when the source fails.
std::string new_token();

// Whether every byte is visible ASCII (32 to 126) or a horizontal tab.
bool visible_ascii(std::string_view text);

// The token of the first "Authorization" header: what follows "Bearer " (exactly so spelt),
// untrimmed; none when the header is absent, not visible ASCII or otherwise spelt.
std::optional<std::string> bearer(const Request& request);

// The token inside the first "Sec-WebSocket-Protocol" header: the second comma-separated item,
// trimmed, when the first trimmed item is "zc.v1"; none otherwise.
std::optional<std::string> ws_protocol_token(const Request& request);

// Whether `offered` equals `token`. After the length test every byte pair is compared and the
// differences combined, so the time taken does not depend on where they differ.
bool token_matches(std::string_view offered, std::string_view token);

// Redeems a ticket (see TicketTable).
bool take_ticket(const ApiState& state, std::string_view ticket);

// Whether the request names the server as a loopback client does: exactly one "Host" header,
// "127.0.0.1:`port`" or "localhost:`port`" (the name without regard to case), `port` being the
// port the server listens on. A page of another site whose name a DNS answer points at 127.0.0.1
// sends its own name here, so it reads nothing, not even the health route.
bool host_allowed(const Request& request, std::uint16_t port);

// The answer to a request that host_allowed refuses: 400 {"error":"host not allowed"}.
Response host_refused();

// Whether a request with this Origin may pass: no Origin passes; otherwise only
// "chrome-extension://" and an id of allowed_extension_ids (the options' built-in id and the
// current settings' ids; trailing "/" ignored), read afresh for every request. An empty list
// refuses every Origin.
bool origin_allowed(const ApiState& state, const std::optional<std::string_view>& origin);

// Whether the request carries the token (bearer, else subprotocol), or, without any offered
// token, a live ticket in the first "t=" piece of the query of GET "/v1/events" (redeemed then).
bool authorized(const ApiState& state, const Request& request);

// The token check: `next`'s answer when authorized, else 401 {"error":"missing or bad token"}.
boost::asio::awaitable<Response> auth(const ApiState& state, const Request& request, Next next);

// The origin policy: 403 "origin not allowed" for a refused Origin (an Origin that is not
// visible ASCII is refused too), 204 for any OPTIONS, else `next`'s answer; an answer to a
// request with an Origin gets the four cross-origin headers.
boost::asio::awaitable<Response> cors(const ApiState& state, const Request& request, Next next);

// The answer 401 of the token check.
Response unauthorized();

}  // namespace zc_local_api
