// Speaker-model updates: a manifest read and validated, and a 64 MiB model fetched from the
// loopback peer (hashed while it streams, flushed, renamed) beside `curl -s -o` followed by
// `sha256sum` on the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "model_bytes.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_engine/speakers/updates_client.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zc_engine::speakers::updates::VoiceModelUpdate;

constexpr std::size_t kModelBytes = std::size_t{64} << 20;

// Works on text alone: the manifest is written once before the loop, and each pass parses and
// validates it without contacting the listed addresses. The digest is 64 hex digits, the length of
// a SHA-256, and the rate is counted in bytes of manifest text.
void BM_ManifestReadValidate(benchmark::State& state) {
  const VoiceModelUpdate update{"campplus-mini",
                                7,
                                28281165,
                                {"https://models.example.com/voice/campplus-mini.onnx",
                                 "https://mirror-1.example.net/models/campplus-mini.onnx",
                                 "https://mirror-2.example.org/campplus-mini.onnx",
                                 "http://127.0.0.1:8787/campplus-mini.onnx"},
                                std::string(64, 'c'),
                                "0.1.0-rc.2"};
  const std::string text = zc_engine::speakers::updates::write_manifest(update);
  for (auto _ : state) {
    auto read = zc_engine::speakers::updates::read_manifest(text);
    read.validate();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ManifestReadValidate);

// One peer serving the model for both downloads of a run.
struct Peer {
  // The model is generated once and its digest kept beside it, so the update built for the
  // download describes exactly the bytes being served.
  Peer() {
    ModelBytes made = make_model_bytes(kModelBytes);
    model = std::move(made.bytes);
    digest = std::move(made.sha256);
    server.on("GET", "/model.onnx", zc_test::Reply::text(200, model, "application/octet-stream"));
    server.start();
  }
  std::string model;
  std::string digest;
  zc_test::HttpServer server;
  zc_test::TempDir dir{"zc-bench-updates"};
};

// Created on first use and kept until exit, so both downloads get the same bytes from the same
// server and write below the same temporary directory.
Peer& peer() {
  static Peer p;
  return p;
}

void BM_Download64MiB(benchmark::State& state) {
  auto& p = peer();
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  const VoiceModelUpdate update{"campplus-mini", 2, kModelBytes, {}, p.digest, "0.1.0"};
  const fs::path data = p.dir.path() / "data";
  // The folder for the cached model is made up front, outside the timing.
  fs::create_directories(update.cache_path(data).parent_path());
  auto web = zc_engine::speakers::updates::client(rt.executor());
  for (auto _ : state) {
    // block_on holds the benchmark thread until the download has finished, so each pass covers the
    // whole path from request to renamed file. Every pass uses the same temporary and final paths.
    rt.block_on(zc_engine::speakers::updates::download(*web, p.server.url("/model.onnx"),
                                                       update.temp_path(data), update,
                                                       update.cache_path(data)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kModelBytes));
  // The client was made on the runtime's executor, so it is released while the runtime is still
  // running.
  web.reset();
  rt.stop();
}
BENCHMARK(BM_Download64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlThenSha256sum64MiB(benchmark::State& state) {
  auto& p = peer();
  const fs::path file = p.dir.path() / "curl-model.onnx";
  // The hash runs only if curl succeeds, and a non-zero status from either marks the run as
  // failed.
  const std::string command = "curl -s -o '" + file.string() + "' '" + p.server.url("/model.onnx") +
                              "' && sha256sum '" + file.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
  }
  // The model counts once although it is first written and then read again for the hash, so the
  // rate compares directly with the download above.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kModelBytes));
}
BENCHMARK(BM_CurlThenSha256sum64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
