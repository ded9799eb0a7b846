// The "pair" round trip on one pairing connection, beside a bare Unix-socket echo of the same
// frames on the same runtime.
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "local_api_bench.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_runtime/task.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace local_api_bench;

// Times a blocking client on the benchmark thread against coroutines on the runtime's executor,
// using frames of a four-byte length in host byte order followed by that many bytes. Both
// benchmarks hand a socket path to the same round_trips loop, so only the peer behind the path
// differs. The path must be listening before round_trips connects, and the peer is cancelled once
// the loop has returned. With kAwait the socket calls return their error code in a tuple instead
// of throwing, which lets a closed connection end a coroutine quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The reference: reads a frame and writes the same bytes back.
asio::awaitable<void> echo_peer(local::socket socket) {
  std::string body;
  for (;;) {
    std::uint32_t length = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&length, 4), kAwait);
    (void)n;
    if (ec) co_return;
    body.resize(length);
    auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(body), kAwait);
    (void)bn;
    if (bec) co_return;
    // The prefix goes back unchanged with the body in one gathered write; both buffers live in the
    // coroutine frame, so they outlast the suspension.
    const std::array<asio::const_buffer, 2> out{asio::buffer(&length, 4), asio::buffer(body)};
    auto [wec, wn] = co_await asio::async_write(socket, out, kAwait);
    (void)wn;
    if (wec) co_return;
  }
}

// Shares ownership of the acceptor, so it stays alive while this coroutine is suspended in accept.
asio::awaitable<void> echo_server(std::shared_ptr<local::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    zc_runtime::spawn(acceptor->get_executor(), echo_peer(std::move(socket)));
  }
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// A stream socket may deliver a frame in pieces, so this loops until n bytes are in; an early
// close or an error throws.
void read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("closed");
    got += static_cast<std::size_t>(r);
  }
}

void round_trips(benchmark::State& state, const std::string& path) {
  const std::string body = R"({"type":"pair"})";
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  // The body is 15 bytes, so the prefix holds 15 and the frame is 19 bytes long.
  std::memcpy(frame.data(), &length, 4);
  frame += body;
  const int fd = connect_unix(path);
  std::vector<double> us;
  char reply[4096];
  auto one = [&] {
    send_all(fd, frame);
    std::uint32_t n = 0;
    read_exact(fd, reinterpret_cast<char*>(&n), 4);
    read_exact(fd, reply, n);
  };
  // A thousand untimed trips on the same connection come first, so connecting and first-use costs
  // stay out of the samples.
  for (int i = 0; i < 1000; ++i) one();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    one();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_Pairing_BareEcho(benchmark::State& state) {
  ApiFixture api;
  const auto path = (api.dir.path() / "echo.sock").string();
  // Constructing the acceptor from an endpoint already binds and listens, so the client can
  // connect before the spawned coroutine reaches its first accept.
  auto acceptor = std::make_shared<local::acceptor>(api.rt.executor(), local::endpoint(path));
  auto server = zc_runtime::spawn(api.rt.executor(), echo_server(acceptor));
  round_trips(state, path);
  server.cancel();
}
BENCHMARK(BM_Pairing_BareEcho)->Iterations(100'000)->UseRealTime();

void BM_Pairing_Pair(benchmark::State& state) {
  ApiFixture api;
  const auto path = (api.dir.path() / "host.sock").string();
  local::acceptor listener(api.rt.executor(), local::endpoint(path));
  auto service = zc_local_api::pairing::serve(std::move(listener), api.port(), api.running.token);
  round_trips(state, path);
  service.cancel();
}
BENCHMARK(BM_Pairing_Pair)->Iterations(100'000)->UseRealTime();

}  // namespace
