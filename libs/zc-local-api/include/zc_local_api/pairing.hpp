#pragma once
// The pairing service on the socket `run/host.sock`, in the frames of pairing_frame.hpp. It answers
// "hello" and "pair" (port and token of this start) and nothing else, and only to peers of our own
// user.
#include <cstdint>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "zc_local_api/pairing_frame.hpp"
#include "zc_runtime/task.hpp"

namespace zc_local_api::pairing {

// The reply to one request: "hello", "paired" with `port` and `token`, or "unknown message".
nlohmann::json reply_to(const nlohmann::json& request, std::uint16_t port,
                        const std::string& token);

// Starts the accept loop on `listener` (bound and listening) in a task of the listener's
// executor; each connection of a peer with our user id is served in a task of its own, any
// number of requests, one reply each; other peers are closed unanswered. A framing or parse
// failure closes that connection without a reply. Nothing is logged.
zc_runtime::TaskHandle serve(boost::asio::local::stream_protocol::acceptor listener,
                             std::uint16_t port, std::string token);

}  // namespace zc_local_api::pairing
