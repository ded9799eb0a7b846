// The voice-assistant relay's hot paths and the transcript export:
//  - the relay's audio step per 100 ms block (16 -> 24 kHz, 16-bit PCM, base64, JSON frame)
//    beside OpenSSL's EVP_EncodeBlock of the same 4800 bytes alone;
//  - realtime_audio as a recording's session loop calls it, with a live relay draining the queue
//    (connected to the loopback wss peer) and for a recording the relay does not hear;
//  - the export of a 3-hour recording (6,000 segments, 200 insights, 100 markers), each format.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cmath>
#include <thread>

#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_engine/realtime/audio_encoder.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_store/store.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/ws_server.hpp"

#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zc_engine::Engine;
namespace session = zc_engine::session;

// 1600 samples are 100 ms at 16 kHz. A step of 0.05 radians per sample gives a tone of about 127
// Hz, and the 0.3 peak stays well below full scale.
std::vector<float> tone_block() {
  std::vector<float> block(1600);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  }
  return block;
}

void BM_RelayAudioStep(benchmark::State& state) {
  zc_engine::realtime::AudioEncoder encoder;
  const auto block = tone_block();
  for (int i = 0; i < 4; ++i) (void)encoder.push(block);  // fill the resampler
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encoder.push(block);
    // A push that yields no frame adds zero bytes, so it pulls the frame_bytes average down
    // instead of going unnoticed.
    bytes += frame ? frame->size() : 0;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RelayAudioStep)->Unit(benchmark::kMicrosecond);

// The 4800 bytes are what one relay block becomes: 1600 samples at 16 kHz turn into 2400 at 24
// kHz, two bytes each.
void BM_EvpEncodeBlock4800(benchmark::State& state) {
  std::string pcm(4800, '\x5a');
  // Base64 writes 4 characters for every 3 bytes, so 4800 bytes need 6400. EVP_EncodeBlock also
  // writes a closing NUL, which falls on the string's own terminator and is not part of the count
  // it returns.
  std::string out(6400, '\0');
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(pcm.data()), 4800);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EvpEncodeBlock4800)->Unit(benchmark::kMicrosecond);

zc_core::config::Config offline() {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.local_asr.online = false;
  c.realtime.api_key = "bench-key";
  c.realtime.api_key_env = "";
  return c;
}

// An engine with two running recordings and one relay started for both. The constructor returns
// only after the relay has reported its connection, so no timed offer runs before that.
struct Live {
  static inline const bool quiet = [] {
    zc_runtime::set_log_levels("warn");
    return true;
  }();
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-relay-bench"};
  zc_test::WsServer server;
  std::shared_ptr<Engine> engine;
  std::string a, b;

  Live() {
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    // The relay speaks wss to the loopback peer, so the engine is given that server's CA file to
    // check its certificate against.
    options.realtime_ca_file = server.ca_file();
    engine = Engine::start_configured(rt.executor(), dir.path() / "data", offline(), nullptr,
                                      nullptr, std::nullopt, options);
    a = record();
    b = record();
    // Set before the relay starts, so that its first frame already finds an answer. Only
    // session.update gets a reply; the quotes in the search text keep longer type names from
    // matching. Other frames, audio included, are taken without a reply.
    server.set_responder([](const std::string& f) -> std::vector<std::string> {
      if (f.find("\"session.update\"") != std::string::npos) return {R"({"type":"session.updated"})"};
      return {};
    });
    std::atomic<bool> connected = false;
    engine->start_realtime_at(server.url("/v1/realtime"), a, b,
                              [&connected](const zc_engine::realtime::VoiceEvent& e) {
                                if (e.type == zc_engine::realtime::VoiceEvent::Type::connected)
                                  connected = true;
                                return true;
                              });
    wait_until([&] { return connected.load(); }, 30s, "the relay to connect to the loopback peer");
  }
  ~Live() {
    rt.stop();
    zc_engine::end_engine(engine);
  }
  // The store row comes first because it supplies the id from which the folder is derived. The 16
  // kHz format matches tone_block, so each offered block stands for 100 ms.
  std::string record() {
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    session::SessionSpec spec;
    spec.id = store.begin_context_session(
        source, "live", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
        std::nullopt);
    store.set_status(spec.id, "capturing", std::nullopt);
    spec.folder = engine->session_dir(spec.id);
    spec.capture_kind = session::CaptureKind::mic;
    spec.format = {16000, 16};
    spec.mode = zc_core::SummaryMode::kLive;
    spec.auto_stop = {0, 0};
    auto handle = session::spawn(engine, spec);
    engine->register_session(handle);
    return spec.id;
  }
};

void BM_RealtimeAudioOffer(benchmark::State& state) {
  // Static, so both arguments share one engine and one connected relay; the setup runs on the
  // first call, before the timed loop, and the teardown waits for program exit.
  static Live live;
  const auto block = tone_block();
  const auto& id = state.range(0) == 0 ? live.a : live.b;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    live.engine->realtime_audio(id, block);
    const auto t1 = std::chrono::steady_clock::now();
    // Only the call itself is reported as time; the sleep below stays out of the figure.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The session loop offers one block per 100 ms; pause so that the relay, which looks every 20 ms,
    // finds at most 20 blocks and every offer is queued, not dropped.
    std::this_thread::sleep_for(1ms);
  }
}
// The count is fixed because manual time does not see the 1 ms sleeps. Left to itself, the library
// would repeat a 1 us offer some 500,000 times to fill its default half second, which means over
// eight minutes of sleeping; 2000 rounds sleep about 2 s.
BENCHMARK(BM_RealtimeAudioOffer)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"secondary"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// ---- export of a 3-hour recording --------------------------------------------------------------

struct Recording3h {
  // Declared before the store, so the store is released before the folder holding its database is
  // removed.
  zc_test::TempDir dir{"zc-export-bench"};
  std::shared_ptr<zc_store::Store> store = zc_store::Store::open((dir.path() / "zc.db").string());
  std::string id;
  std::vector<zc_core::SpeakerView> speakers;

  Recording3h() {
    const auto source = store->create_source(
        {"chromium_tab", "Three hours", {}, {}, "https://example.com/v", "youtube:abcdefghijk"});
    id = store->begin_context_session(
        source, "live", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
        std::nullopt);
    // 6000 segments starting 1800 ms apart span 10,800,000 ms, exactly three hours, with a 100 ms
    // gap after each.
    for (int i = 0; i < 6000; ++i) {
      zc_core::TranscriptEvent e;
      e.id = "ev-" + std::to_string(i);
      e.session_id = id;
      e.start_ms = i * 1800;
      e.end_ms = e.start_ms + 1700;
      // Only even segments carry a media time, so an export meets events with and without one.
      if (i % 2 == 0) e.media_start_ms = e.start_ms;
      e.revision = 1;
      e.state = "final";
      // The ampersand and angle brackets give any format that escapes markup real work in each
      // segment.
      e.text = "Segment " + std::to_string(i) + " says something about the quarterly plan & <risks>.";
      e.engine = "bench";
      e.speaker = i % 4;
      store->insert_transcript(e, "live");
    }
    // Insight i cites segment i * 30, and its times must agree with that segment: 30 * 1800 =
    // 54000 ms per step. Insight 199 cites ev-5970, which starts at 10,746,000 ms.
    for (int i = 0; i < 200; ++i) {
      zc_core::Insight ins{"ins-" + std::to_string(i), id, "topic:" + std::to_string(i), 1, "topic",
                           "confirmed", "Insight " + std::to_string(i),
                           {{"ev-" + std::to_string(i * 30), i * 54000, i * 54000 + 1700}},
                           "2026-01-01T00:00:00Z"};
      store->insert_insight(ins);
    }
    // Markers 108 s apart cover the whole recording; each falls on the start of every 60th
    // segment.
    for (int i = 0; i < 100; ++i) store->add_marker(id, i * 108000, "Marker");
    // The four indexes match the i % 4 given to the segments. Only speaker 0 has a name, so the
    // export also handles unnamed ones. The list stays in memory and is passed to each export.
    for (int i = 0; i < 4; ++i) {
      zc_core::SpeakerView v;
      v.idx = i;
      if (i == 0) v.name = "Host";
      speakers.push_back(v);
    }
  }
};

void BM_Export3h(benchmark::State& state) {
  // Filling the store takes thousands of inserts, so it is done once, outside the timed loop, and
  // shared by all formats.
  static Recording3h rec;
  const int format = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = zc_engine::exports::export_from_store(*rec.store, rec.id, format, {rec.speakers, "en"});
    bytes = out.bytes.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// DenseRange includes both ends, so formats 0, 1, 2 and 3 each run as their own benchmark.
BENCHMARK(BM_Export3h)->DenseRange(0, 3)->ArgNames({"format"})->Unit(benchmark::kMillisecond);

}  // namespace
