#pragma once
// What the route benchmarks share: the local API over a real engine started with the benchmark's
// own settings and parts, a keep-alive loopback client that keeps the answers' bodies, and the
// p50 of each reference run, so that the measured run beside it can state its ratio.
#include <map>
#include <string>

#include "local_api_bench.hpp"
#include "percentiles.hpp"
#include "zc_engine/engine_options.hpp"

namespace local_api_bench {

struct RouteApi {
  explicit RouteApi(zc_core::config::Config config = zc_test::offline_config(),
                    zc_engine::EngineOptions options = {})
      : rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        dir("zc-bench-routes") {
    rt.start();
    if (!options.capture) options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 std::move(config), nullptr, nullptr,
                                                 std::nullopt, std::move(options));
    running = rt.block_on(zc_local_api::serve(engine, 0));
  }
  ~RouteApi() {
    running.server_task.cancel();
    rt.stop();
    running = {};
    zc_engine::end_engine(engine);
  }
  std::uint16_t port() const { return running.address.port(); }
  std::string auth() const { return "Authorization: Bearer " + running.token + "\r\n"; }

  zc_runtime::Runtime rt;
  zc_test::TempDir dir;
  std::shared_ptr<zc_engine::Engine> engine;
  zc_local_api::Running running;
};

// One answer's status and body, read after its headers' Content-Length.
struct Answer {
  int status = 0;
  std::string body;
  Clock::time_point first_byte;  // when the answer's first bytes arrived
};

inline Answer read_body(int fd, std::string& buf) {
  Clock::time_point first_byte = Clock::now();
  bool got_first = !buf.empty();
  char chunk[65536];
  std::size_t header_end = std::string::npos, length = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          const auto at = buf.find(name);
          if (at != std::string::npos && at < header_end) length = std::stoul(buf.substr(at + 16));
        }
      }
    }
    if (header_end != std::string::npos && buf.size() >= header_end + 4 + length) {
      Answer answer{std::stoi(buf.substr(9, 3)), buf.substr(header_end + 4, length), first_byte};
      buf.erase(0, header_end + 4 + length);
      return answer;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    if (!got_first) {
      first_byte = Clock::now();
      got_first = true;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The p50 (ms) of each reference benchmark by name, for the measured run beside it.
inline std::map<std::string, double>& reference_p50() {
  static std::map<std::string, double> p50;
  return p50;
}

inline double p50_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

}  // namespace local_api_bench
