// A 30-second clip through the transcription route (upload, WAV decoding, the router, the usage
// row) beside the router call alone, both answered by the same loopback transcription peer and
// taking turns so that both meet the same load: the route's time beyond the call.
#include <cmath>

#include "local_api_route_bench.hpp"
#include "zc_asr/routing_asr.hpp"
#include "zc_audio/wav.hpp"
#include "zc_test/transcription_peer.hpp"

namespace {

using namespace local_api_bench;

// Each iteration first blocks on the engine's router with samples decoded beforehand, then posts
// the same clip over one keep-alive connection and reads the whole answer. peer_config points the
// engine at the scripted peer, so the peer has to be up before RouteApi is built. An empty router
// result or a status other than 200 ends the run with an error.
constexpr std::uint32_t kRate = 16000;
// 480,000 samples, which makes a WAV image of 960,044 bytes.
constexpr std::size_t kClipSamples = 30 * kRate;

// A mono 16-bit WAV image of a 440 Hz tone.
std::string wav_clip(std::size_t samples) {
  std::string out(44 + 2 * samples, '\0');
  // Writes byte by byte, lowest first, because WAV fields are little-endian whatever the host's
  // order.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xff);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  out.replace(0, 4, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data.
  put32(4, static_cast<std::uint32_t>(36 + 2 * samples));
  out.replace(8, 8, "WAVEfmt ");
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, kRate);
  // Bytes per second: 16,000 samples of 2 bytes each, 32,000.
  put32(28, kRate * 2);
  put16(32, 2);
  put16(34, 16);
  out.replace(36, 4, "data");
  put32(40, static_cast<std::uint32_t>(2 * samples));
  for (std::size_t i = 0; i < samples; ++i) {
    // The peak of 8000 fits a signed 16-bit sample, so the cast cannot overflow.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / kRate));
    put16(44 + 2 * i, static_cast<std::uint16_t>(v));
  }
  return out;
}

zc_core::config::Config peer_config(const std::string& base_url) {
  auto c = zc_test::offline_config();
  c.service.mode = "custom";
  c.local_asr.online = true;
  c.asr.protocol = "local";
  c.asr.provider = "peer";
  c.asr.model = "script";
  c.asr.base_url = base_url;
  c.asr.transport.request_retries_secs = {};
  c.asr.transport.fallback_retries_secs = {};
  return c;
}

void BM_Transcribe30s_RouterVsRoute(benchmark::State& state) {
  // Declared before api and therefore destroyed after it, so the peer outlives the engine that
  // calls it.
  zc_test::TranscriptionPeer peer({{"A thirty second clip.", 30000}});
  RouteApi api(peer_config(peer.base_url()));
  const std::string clip = wav_clip(kClipSamples);
  // Decoded once outside the loop, so WAV decoding counts towards the route's time and not the
  // call's.
  const auto samples = zc_audio::decode_wav_to_16k(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(clip.data()), clip.size()));
  const std::string request =
      "POST /v1/asr/transcribe HTTP/1.1\r\n" + host_line(api.port()) + api.auth() +
      "Content-Type: audio/wav\r\nContent-Length: " + std::to_string(clip.size()) + "\r\n\r\n" +
      clip;
  const int fd = connect_loopback(api.port());
  std::string buf;
  auto router = api.engine->router();
  std::vector<double> call_ms, route_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto output = api.rt.block_on(router->transcribe_output(samples, std::nullopt));
    call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (output.segments.empty()) {
      state.SkipWithError("the router answered nothing");
      break;
    }
    t0 = Clock::now();
    send_all(fd, request);
    const auto answer = read_body(fd, buf);
    route_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (answer.status != 200) {
      state.SkipWithError(answer.body.c_str());
      break;
    }
  }
  ::close(fd);
  const double call = p50_of(call_ms), route = p50_of(route_ms);
  state.counters["call_p50_ms"] = call;
  state.counters["route_p50_ms"] = route;
  // A difference of two medians, not the median of per-iteration differences.
  state.counters["beyond_call_p50_ms"] = route - call;
  state.counters["clip_kB"] = static_cast<double>(clip.size()) / 1e3;
}
BENCHMARK(BM_Transcribe30s_RouterVsRoute)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
