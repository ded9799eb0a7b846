// The native host's start to its "hello" answer (pairing service up) beside a C program that
// answers the same frame without relaying: spawned by a peer on pipes, and started by Chromium
// for the test extension's sendNativeMessage. Run on two cores: taskset -c 2,3 bench_host.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "percentiles.hpp"
#include "zc_local_api/host_manifest.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/chromium.hpp"
#include "zc_test/temp_dir.hpp"

// Measures how long two programs take to answer one framed hello message. On the direct path,
// hello_ms starts a program on pipes and returns its time, and spawned collects one value per
// iteration for report_ms. On the browser path, both programs are registered under a temporary
// home and the test extension times them in a single Chromium session. Either path needs a live
// Desktop first, because it opens the pairing socket and sets ZC_DATA_DIR, which spawned programs
// inherit through environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHello = R"({"type":"hello"})";

// A data folder with the desktop's pairing service on its socket, and ZC_DATA_DIR naming it.
struct Desktop {
  zc_test::TempDir dir{"zc-bench-host"};
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  zc_runtime::TaskHandle service;

  Desktop() {
    fs::create_directories(dir.path() / "run");
    rt.start();
    namespace local = boost::asio::local;
    // The acceptor binds and listens in its constructor, so a program started right after Desktop
    // is built can already connect.
    local::stream_protocol::acceptor listener(
        rt.executor(),
        local::stream_protocol::endpoint(zc_local_api::pairing::socket_path(dir.path()).string()));
    service = zc_local_api::pairing::serve(std::move(listener), 4242, "token");
    ::setenv("ZC_DATA_DIR", dir.path().c_str(), 1);
  }
  ~Desktop() {
    // The service runs on this runtime, so it is cancelled before the runtime stops.
    service.cancel();
    rt.stop();
  }
};

// Starts `program`, sends one hello frame, reads the reply: the time from the start to the reply.
double hello_ms(const std::string& program) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 0 and 1 stay open.
  // A child that inherited in[1] would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = program;
  // Chromium passes the calling extension's origin as the first argument, so the direct start does
  // the same.
  std::string origin = std::string("chrome-extension://") + zc_test::kTestExtensionId + "/";
  char* argv[] = {path.data(), origin.data(), nullptr};
  // The clock starts after the pipes are ready, so the figure covers process creation, loading and
  // the answer.
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("spawn " + path);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // A frame is a four-byte length in native byte order, then the JSON. kHello has 16 bytes, so 20
  // are written.
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(kHello.size());
  std::memcpy(frame.data(), &length, 4);
  frame += kHello;
  if (::write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    throw std::runtime_error("write");
  }
  char buffer[512];
  std::size_t got = 0;
  std::uint32_t want = 0;
  // want stays 0 until the four length bytes are in. If 10 bytes have arrived and the length says
  // 80, reading goes on to 84. The whole frame must fit the 512-byte buffer: once that is full,
  // read is asked for zero bytes and the loop throws.
  while (got < 4 || got < 4 + want) {
    const ssize_t n = ::read(out[0], buffer + got, sizeof buffer - got);
    if (n <= 0) throw std::runtime_error("no reply from " + path);
    got += static_cast<std::size_t>(n);
    if (got >= 4) std::memcpy(&want, buffer, 4);
  }
  // Taken before the pipes close and the child is reaped, so its exit is not counted.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

void spawned(benchmark::State& state, const std::string& program) {
  Desktop desktop;
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(hello_ms(program));
  report_ms(state, std::move(ms));
}

void BM_HostHelloSpawned(benchmark::State& state) {
  spawned(state, ZC_HOST_EXE);
}
void BM_CReferenceHelloSpawned(benchmark::State& state) {
  spawned(state, ZC_HELLO_REF_EXE);
}
BENCHMARK(BM_HostHelloSpawned)->Iterations(200)->UseRealTime();
BENCHMARK(BM_CReferenceHelloSpawned)->Iterations(200)->UseRealTime();

// Takes a copy because it sorts. For 40 values it returns index 20, the upper of the two middle
// ones; an empty list gives 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both hosts through Chromium in one browser, alternating round by round.
void BM_ChromiumSendNativeMessage(benchmark::State& state) {
  if (zc_test::chromium_launcher().empty()) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  Desktop desktop;
  const auto home = desktop.dir.path() / "home";
  fs::create_directories(home / ".config" / "chromium");
  const char* old_home = std::getenv("HOME");
  // HOME points at the temporary folder only during the install, which keeps the manifests out of
  // the user's own profile.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const auto manifests =
      zc_local_api::runtime::install_native_host(ZC_HOST_EXE, {zc_test::kTestExtensionId});
  ::setenv("HOME", saved.c_str(), 1);
  // The reference's manifest differs only in its name.
  {
    auto text = zc_local_api::runtime::host_manifest(ZC_HELLO_REF_EXE, {zc_test::kTestExtensionId});
    const auto at = text.find("\"com.harkwell.host\"");
    // Chromium finds a host by its name, so the reference needs its own name and a matching file
    // name. If the quoted name is not found, replace throws.
    text.replace(at, std::strlen("\"com.harkwell.host\""), "\"com.harkwell.bench_ref\"");
    // The temporary stream closes at the end of this statement, so the manifest is complete before
    // the browser starts.
    std::ofstream(manifests.at(0).parent_path() / "com.harkwell.bench_ref.json") << text;
  }
  zc_test::ChromiumSession browser(home, ZC_TEST_EXTENSION_DIR,
                                   {"ZC_DATA_DIR=" + desktop.dir.path().string()});
  const int rounds = 40;
  nlohmann::json result;
  for (auto _ : state) {
    // One call runs all 40 rounds and returns the times per host; the counters come from those,
    // not from the iteration's own duration.
    result = browser.call({{"op", "bench"},
                           {"hosts", {"com.harkwell.host", "com.harkwell.bench_ref"}},
                           {"message", {{"type", "hello"}}},
                           {"rounds", rounds}},
                          std::chrono::seconds(300));
  }
  if (result.contains("error")) {
    state.SkipWithError(result["error"].dump().c_str());
    return;
  }
  const double host = p50(result["times"]["com.harkwell.host"].get<std::vector<double>>());
  const double ref = p50(result["times"]["com.harkwell.bench_ref"].get<std::vector<double>>());
  state.counters["host_p50_ms"] = host;
  state.counters["c_ref_p50_ms"] = ref;
  // A host median of 30 ms against 20 ms gives 1.5. The guard covers the 0 that p50 returns for an
  // empty list.
  state.counters["ratio"] = ref > 0 ? host / ref : 0;
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_ChromiumSendNativeMessage)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
