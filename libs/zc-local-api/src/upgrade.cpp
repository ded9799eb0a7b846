// The WebSocket routes' upgrade, offering the subprotocol "zc.v1".
#include "zc_local_api/upgrade.hpp"

#include "zc_local_api/api_error.hpp"

namespace zc_local_api {

// Answers a WebSocket request with a 101 response carrying the session to run, or with a 400 when
// the request is no upgrade. The offered subprotocols are split at commas, stripped of spaces and
// tabs, and compared whole and case-sensitively, so "chat, zc.v1" matches on its second item.
bool offers_subprotocol(const zc_net::server::Request& request) {
  const std::string* value = request.header("Sec-WebSocket-Protocol");
  if (value == nullptr) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    // No comma left means the item just compared was the last one.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

zc_net::server::Response ws_upgrade(const zc_net::server::Request& request, WsSession session) {
  if (!zc_net::server::is_websocket_upgrade(request)) {
    return plain_answer(400, "Expected a WebSocket upgrade request");
  }
  zc_net::server::Response answer;
  answer.status = 101;
  // A client that offers nothing suitable is still upgraded, only without the subprotocol header.
  if (offers_subprotocol(request)) {
    answer.headers.add("Sec-WebSocket-Protocol", std::string(kSubprotocol));
  }
  answer.upgrade = std::move(session);
  return answer;
}

}  // namespace zc_local_api
