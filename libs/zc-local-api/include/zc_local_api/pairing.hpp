#pragma once
// The pairing service on the socket `run/host.sock`, in the frames of pairing_frame.hpp. It answers
// "hello" and "pair" (port and token of this start) and nothing else, and only to peers of our own
// user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "zc_local_api/pairing_frame.hpp"
#include "zc_runtime/task.hpp"

namespace zc_local_api::pairing {

// What the service allows a peer that connects and stalls: any process of our user may connect,
// and each open connection costs a descriptor.
// The 4 length bytes of a request must have arrived this long after the connection began to wait
// for them (at its start, or after the previous reply).
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A request's body must bring a byte at least this often.
inline constexpr std::chrono::seconds kBodyIdleTimeout{30};
// Connections served at once; while this many are open, nothing is accepted and further peers
// wait in the listener's backlog.
inline constexpr std::size_t kMaxPeers = 256;

struct ServeLimits {
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_idle_timeout = kBodyIdleTimeout;
  std::size_t max_peers = kMaxPeers;
};

// The reply to one request: "hello", "paired" with `port` and `token`, or "unknown message".
nlohmann::json reply_to(const nlohmann::json& request, std::uint16_t port,
                        const std::string& token);

// Starts the accept loop on `listener` (bound and listening) in a task of the listener's
// executor; each connection of a peer with our user id is served in a task of its own, any
// number of requests, one reply each; other peers are closed unanswered. A framing or parse
// failure, or a peer that misses a time limit of `limits`, closes that connection without a
// reply. At most `limits.max_peers` connections at once. A failed accept is dropped after the
// pause of zc_runtime::accept_pause (none when only that connection failed, 100 ms when the
// process lacks descriptors). Nothing is logged.
zc_runtime::TaskHandle serve(boost::asio::local::stream_protocol::acceptor listener,
                             std::uint16_t port, std::string token, ServeLimits limits = {});

}  // namespace zc_local_api::pairing
