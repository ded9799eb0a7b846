#pragma once
// What the local API benchmarks share: a two-thread runtime with a real engine in a temporary
// folder, the API served on it, blocking loopback clients and percentile counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zc_engine/engine.hpp"
#include "zc_local_api/serve.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"

namespace local_api_bench {

using Clock = std::chrono::steady_clock;

struct ApiFixture {
  ApiFixture()
      : rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        dir("zc-bench-api") {
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, std::move(options));
    running = rt.block_on(zc_local_api::serve(engine, 0));
  }
  ~ApiFixture() {
    running.server_task.cancel();
    rt.stop();
    running = {};
    zc_engine::end_engine(engine);
  }
  std::uint16_t port() const { return running.address.port(); }

  zc_runtime::Runtime rt;
  zc_test::TempDir dir;
  std::shared_ptr<zc_engine::Engine> engine;
  zc_local_api::Running running;
};

// The Host header line of a request to the API on `port`, as curl or a browser writes it: the API
// refuses any other name.
inline std::string host_line(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// A blocking loopback TCP connection.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

// Reads one HTTP answer with a Content-Length; returns its status. `buf` keeps extra bytes.
inline int read_answer(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const auto cl = buf.find("Content-Length: ");
      const auto cl2 = buf.find("content-length: ");
      const auto at = cl != std::string::npos && cl < end ? cl : cl2;
      if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
      if (buf.size() >= end + 4 + length) {
        const int status = std::stoi(buf.substr(9, 3));
        buf.erase(0, end + 4 + length);
        return status;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

inline double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace local_api_bench
