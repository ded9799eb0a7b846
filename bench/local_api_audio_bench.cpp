// A finished recording's 60 minutes of 16 kHz audio fetched by curl through the audio route,
// beside what it must at least cost: `flac -d` of its sixty archive segments, plus curl of a body
// of the same size from a bare Beast server on the same runtime. Whole programs are timed, curl's
// start included on both sides.
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <cmath>
#include <cstdio>

#include "local_api_route_bench.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/task.hpp"
#include "zc_store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace local_api_bench;

// Operations awaited with this token hand back their error code in a tuple instead of throwing, so
// the server coroutines can end with a plain co_return when a peer closes or the task is
// cancelled.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kMinutes = 60;
constexpr std::size_t kRate = 16000;

struct Audio {
  Audio() {
    auto& store = *api.engine->store();
    const auto src = store.create_source({"mic", "Generated", {}, {}, {}, {}});
    id = store.begin_context_session(src, "off", 16000, 16, {},
                                     zc_core::context::ContextPhase::initial({}, std::nullopt),
                                     std::nullopt);
    // A tone over a little noise, so that the segments hold what speech would cost to decode
    // rather than the near-nothing of silence.
    zc_recorder::SegmentWriter writer(api.engine->session_dir(id), 0, 0, {16000, 16});
    // The fixed start and the wraparound of unsigned arithmetic give the same noise in each run,
    // so the segments compress alike from run to run.
    std::uint32_t noise = 1;
    std::vector<float> minute(kRate * 60);
    std::vector<zc_recorder::SegmentInfo> done;
    for (int m = 0; m < kMinutes; ++m) {
      for (std::size_t i = 0; i < minute.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        // Time counts from the start of the recording, not of the minute, so the tone runs on
        // without a jump: m = 1 and i = 0 give 960,000 / 16,000 = 60 s.
        const double t = static_cast<double>(m * minute.size() + i) / kRate;
        // The shifted noise has 24 bits, so the division gives 0 up to just under 1, and the noise
        // term stays within 0.01 either way. With the tone the peak is about 0.31, far from
        // clipping at 1.
        minute[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 440 * t) +
                                       0.02 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
      }
      for (auto& s : writer.push(minute)) done.push_back(std::move(s));
    }
    // The writer hands out segments from push as they are completed; finish yields what is still
    // open, if anything, so it must follow the last push.
    if (auto last = writer.finish()) done.push_back(std::move(*last));
    // The store and the path list are filled in the same order, so flac later decodes the segments
    // in the order in which they were recorded.
    for (const auto& s : done) {
      store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path, static_cast<std::int64_t>(s.bytes),
                        s.sha256);
      segments.push_back(s.path);
    }
    store.set_status(id, "stopped", std::nullopt);
    // The engine's own WAV, built once here, sets the size that both benchmarks expect from curl
    // and that the bare server sends.
    wav_bytes = api.engine->audio_wav(id).size();
  }

  RouteApi api;
  std::string id;
  std::vector<std::string> segments;
  std::size_t wav_bytes = 0;
};

// The recording is made at the first call and then shared by both benchmarks. They call this
// before their loops, so making it is not timed.
Audio& audio() {
  static Audio a;
  return a;
}

// Runs a shell command to its end; its standard output, trimmed.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, p)) out += chunk;
  // pclose waits for the shell to end and returns its status. The pipe is closed before the throw,
  // so a failed command leaves nothing open.
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The time covers starting the shell and its programs, reading their output and waiting for their
// end. `out` may be null when the output is not wanted.
double seconds_of(const std::string& command, std::string* out = nullptr) {
  const auto t0 = Clock::now();
  auto text = run(command);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out) *out = std::move(text);
  return s;
}

// The bare server: every request answered with the same body, sent from memory without a copy.
asio::awaitable<void> bare_connection(tcp::socket socket, std::shared_ptr<const std::string> body) {
  // Declared outside the loop because a read may take in bytes of the next request on a kept-alive
  // connection, and these must be there for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, kAwait);
    (void)n;
    if (ec) co_return;
    // The span body only points at the bytes. The shared pointer held by this coroutine keeps them
    // alive until the write is done.
    http::response<http::span_body<const char>> answer{http::status::ok, request.version()};
    answer.set(http::field::content_type, "audio/wav");
    answer.body() = {body->data(), body->size()};
    answer.keep_alive(request.keep_alive());
    // Derives Content-Length from the body, so it must come after the body is set.
    answer.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, answer, kAwait);
    (void)wn;
    if (wec) co_return;
  }
}

asio::awaitable<void> bare_server(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<const std::string> body) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    zc_runtime::spawn(acceptor->get_executor(), bare_connection(std::move(socket), body));
  }
}

void BM_Audio60min_FlacPlusBareCurl(benchmark::State& state) {
  auto& a = audio();
  auto body = std::make_shared<const std::string>(a.wav_bytes, 'x');
  // Port 0 lets the system choose a free port, which is read back below. The acceptor listens as
  // soon as it is constructed, so curl can connect even before the server coroutine reaches its
  // first accept.
  auto acceptor = std::make_shared<tcp::acceptor>(
      a.api.rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  auto server = zc_runtime::spawn(a.api.rt.executor(), bare_server(acceptor, body));
  std::string flac = "flac -d -s -c";
  // All segments go to one flac process, so its start is paid once and not sixty times; wc reads
  // the decoded bytes through a pipe.
  for (const auto& s : a.segments) flac += " '" + s + "'";
  flac += " | wc -c";
  const std::string curl = "curl -s -o /dev/null -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                           std::to_string(port) + "/";
  std::vector<double> ms, flac_ms, curl_ms;
  for (auto _ : state) {
    std::string decoded, fetched;
    const double f = seconds_of(flac, &decoded);
    const double c = seconds_of(curl, &fetched);
    flac_ms.push_back(f * 1000);
    curl_ms.push_back(c * 1000);
    // The reference is the sum of both steps, as if decoding and sending did not overlap.
    ms.push_back((f + c) * 1000);
    if (fetched != "200 " + std::to_string(a.wav_bytes)) state.SkipWithError("bare curl failed");
  }
  server.cancel();
  // Left for the route benchmark, which is registered after this one and reports its own median as
  // a multiple of it.
  reference_p50()["audio"] = p50_of(ms);
  state.counters["flac_p50_ms"] = p50_of(flac_ms);
  state.counters["curl_p50_ms"] = p50_of(curl_ms);
  state.counters["MB"] = static_cast<double>(a.wav_bytes) / 1e6;
  report_ms(state, std::move(ms));
}
BENCHMARK(BM_Audio60min_FlacPlusBareCurl)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Audio60min_Route(benchmark::State& state) {
  auto& a = audio();
  const std::string curl = "curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Authorization: Bearer " +
                           a.api.running.token + "' http://127.0.0.1:" +
                           std::to_string(a.api.port()) + "/v1/sessions/" + a.id + "/audio";
  std::vector<double> ms;
  for (auto _ : state) {
    std::string fetched;
    ms.push_back(seconds_of(curl, &fetched) * 1000);
    // curl prints the status and the byte count, so one comparison catches both a refusal and a
    // short body; the error then shows what curl printed.
    if (fetched != "200 " + std::to_string(a.wav_bytes)) state.SkipWithError(fetched.c_str());
  }
  const double ref = reference_p50()["audio"];
  // The ratio is left out when no reference was measured in this process, for instance when a
  // filter selects this benchmark alone.
  if (ref > 0) state.counters["x_reference_p50"] = p50_of(ms) / ref;
  report_ms(state, std::move(ms));
}
BENCHMARK(BM_Audio60min_Route)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
