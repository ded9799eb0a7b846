// The settings and integration commands beside their references, in one run:
// - ai_settings with both keys in the Secret Service (run the program under
//   apps/desktop/tests/keyring/in_private_keyring.sh) beside two `secret-tool lookup` runs of the
//   same items; skipped without a Secret Service;
// - ai_settings with the keys in memory beside Engine::config alone (p50/p99/max in µs);
// - upsert_mcp_config on a 2 MB ~/.claude.json beside `jq -S . f > t && mv t f`;
// - the driver's installation on a private PulseAudio until both devices are seen, beside
//   `scripts/audio-device install` alone (p50/p95/max in ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "harkwell_desktop/bridge/driver_install.hpp"
#include "harkwell_desktop/mcp/config_file.hpp"
#include "harkwell_desktop/settings/ai_settings.hpp"
#include "harkwell_desktop/settings/provider_keys.hpp"
#include "percentiles.hpp"
#include "zc_core/config/config.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using harkwell_desktop::AppState;

// One engine for the process, on a temporary data folder, with the default settings.
struct EngineHost {
  // The runtime is started before the engine, which is given its executor.
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{2, 2}};
  zc_test::TempDir dir{"zc-settings-bench"};
  AppState state;
  EngineHost() {
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    state.engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                       zc_core::config::Config{}, nullptr, nullptr,
                                                       std::nullopt, options);
  }
  // The keys of both default providers, kept for their addresses.
  void keep_keys(harkwell_desktop::platform::Keychain& keychain) {
    // The keys are saved with the base addresses of the running configuration. at("moss") throws
    // if the configuration has no such provider. The account names asr and llm:moss are the ones
    // BM_TwoSecretToolLookups asks for.
    const auto c = state.engine->config();
    harkwell_desktop::settings::save_provider_key(keychain, "asr", "sk-asr-bench", c.asr.base_url);
    harkwell_desktop::settings::save_provider_key(keychain, "llm:moss", "sk-llm-bench",
                                                  c.llm.providers.at("moss").base_url);
  }
};
EngineHost& host() {
  // Created on first use and never deleted, so the engine and runtime are not torn down during
  // static destruction.
  static auto* h = new EngineHost();
  return *h;
}

// Keeps one sample per iteration, which the library's own average would hide. It needs at least
// one sample, since it indexes the sorted list. With 20,000 samples p50 is element 10,000 and p99
// is element 19,800.
void timed_micro(benchmark::State& state, const std::function<void()>& op) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

void BM_AiSettingsSecretService(benchmark::State& state) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("no session bus: run under in_private_keyring.sh");
    return;
  }
  auto& h = host();
  // The AppState is shared by the benchmarks of this process, so each one that calls ai_settings
  // installs its own keychain first and does not depend on what ran before.
  h.state.keychain = harkwell_desktop::platform::secret_service_keychain();
  h.keep_keys(*h.state.keychain);
  timed(state, [&] {
    const auto view = harkwell_desktop::ai_settings(h.state);
    // Stops the program if either key is not found, so that a quick answer without keys cannot
    // pass as a good time.
    if (!view["asr"]["key_set"] || !view["llm"]["key_set"]) std::abort();
  });
}
BENCHMARK(BM_AiSettingsSecretService)->Iterations(100)->Unit(benchmark::kMillisecond);

// Looks up items that must already be in the keyring. BM_AiSettingsSecretService, registered
// earlier, stores them; with a filter that leaves it out they have to be there from before.
void BM_TwoSecretToolLookups(benchmark::State& state) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("no session bus: run under in_private_keyring.sh");
    return;
  }
  timed(state, [&] {
    for (const char* account : {"asr", "llm:moss"}) {
      // The output is discarded so the keys do not reach the terminal. The exit status still tells
      // whether the item was found.
      const std::string command =
          std::string("secret-tool lookup service com.harkwell.desktop.byok account ") + account +
          " >/dev/null";
      if (std::system(command.c_str()) != 0) std::abort();
    }
  });
}
BENCHMARK(BM_TwoSecretToolLookups)->Iterations(100)->Unit(benchmark::kMillisecond);

// Without the Secret Service's traffic, what remains is the cost of building the answer itself.
// BM_EngineConfig gives the baseline to compare it with.
void BM_AiSettingsInMemory(benchmark::State& state) {
  auto& h = host();
  auto keychain = std::make_shared<harkwell_desktop::platform::MemoryKeychain>();
  h.keep_keys(*keychain);
  h.state.keychain = keychain;
  timed_micro(state, [&] { benchmark::DoNotOptimize(harkwell_desktop::ai_settings(h.state)); });
}
BENCHMARK(BM_AiSettingsInMemory)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_EngineConfig(benchmark::State& state) {
  auto& h = host();
  timed_micro(state, [&] { benchmark::DoNotOptimize(h.state.engine->config()); });
}
BENCHMARK(BM_EngineConfig)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A client file of about 2 MB: many projects with their histories, as AI clients keep them.
fs::path big_client_file(const fs::path& dir) {
  const fs::path f = dir / ".claude.json";
  nlohmann::json doc;
  // Serialising the whole document to learn its size is slow, so it is done only when p is a
  // multiple of 16: projects 1 to 15 are added unchecked and the size is looked at again at p =
  // 16. The file can therefore end somewhat above 2,000,000 bytes. The limit of 100,000 projects
  // ends the loop in any case.
  for (int p = 0; (p % 16 != 0 || doc.dump(2).size() < 2'000'000) && p < 100000; ++p) {
    auto& project = doc["projects"]["/home/user/work/project-" + std::to_string(p)];
    for (int i = 0; i < 40; ++i)
      project["history"].push_back({{"display", "refactor the module number " + std::to_string(i)},
                                    {"pastedContents", nlohmann::json::object()}});
    project["allowedTools"] = nlohmann::json::array({"Read", "Edit", "Bash(git status)"});
  }
  // Another server is already listed, so the update meets an mcpServers section that is not empty.
  doc["mcpServers"]["other"] = {{"command", "other-mcp"}, {"args", {"--x"}}};
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // caller asks for its size or opens it.
  std::ofstream(f) << doc.dump(2);
  return f;
}

void BM_UpsertMcpConfig2MB(benchmark::State& state) {
  zc_test::TempDir dir("zc-mcp-bench");
  const auto f = big_client_file(dir.path());
  // Taken before the loop, so it is the size of the generated file without the harkwell entry.
  state.counters["bytes"] = static_cast<double>(fs::file_size(f));
  // The file is not rebuilt between iterations: the first call starts from the generated file, the
  // later ones from whatever the call before left.
  timed(state, [&] {
    harkwell_desktop::mcp::upsert_mcp_config(f, "harkwell", "/opt/harkwell/harkwell-mcp", {});
  });
}
BENCHMARK(BM_UpsertMcpConfig2MB)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_JqSortAndMove2MB(benchmark::State& state) {
  zc_test::TempDir dir("zc-jq-bench");
  const auto f = big_client_file(dir.path());
  // jq writes to a second file because the shell would empty the input before jq could read it if
  // both were the same. With && the original is replaced only when jq succeeded. From the second
  // iteration on, the keys are already sorted.
  const std::string command = "jq -S . '" + f.string() + "' > '" + f.string() + ".t' && mv '" +
                              f.string() + ".t' '" + f.string() + "'";
  timed(state, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
}
BENCHMARK(BM_JqSortAndMove2MB)->Iterations(30)->Unit(benchmark::kMillisecond);

// The private PulseAudio daemon of the driver benchmarks, and a folder for the bundle.
struct SoundHost {
  // Declared before setup and created before the constructor's body, which takes its folders from
  // server->dir().
  std::unique_ptr<zc_test::SoundServer> server =
      zc_test::make_sound_server(zc_test::ServerKind::pulseaudio);
  harkwell_desktop::bridge::DriverSetup setup;
  SoundHost() {
    setup.script = ZC_BENCH_AUDIO_DEVICE_SCRIPT;
    // The installation and both configuration folders lie inside the private server's own
    // directory, so the benchmarks work on these paths and not on the user's.
    setup.install_root = server->dir() / "driver";
    setup.pulse_conf_dir = server->dir() / "pulse.d";
    setup.pipewire_conf_dir = server->dir() / "pipewire.d";
    setup.elevate = false;
  }
  bool pair_loaded() const {
    // pactl's short list separates its columns with tabs. Searching for the name with its tab
    // keeps a longer name that merely starts the same, such as com.harkwell.mic.monitor, from
    // matching.
    return server->pactl({"list", "short", "sources"}).find("com.harkwell.mic\t") !=
           std::string::npos;
  }
};
SoundHost& sound() {
  static auto* s = new SoundHost();
  return *s;
}

void BM_InstallDriverUntilSeen(benchmark::State& state) {
  auto& s = sound();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // Removes what the previous iteration installed, with the timer paused, so each timed
    // installation starts without the driver. On the first pass there may be nothing to remove.
    harkwell_desktop::bridge::uninstall_driver_now(s.setup);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer =
        harkwell_desktop::bridge::install_driver_now(fs::path(ZC_BENCH_DRIVER_BUNDLE), s.setup);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Checked after the sample is taken; a failed installation ends the program, so it never
    // enters the percentiles.
    if (answer["installed"] != true) std::abort();
  }
  report_ms(state, std::move(ms));
}
BENCHMARK(BM_InstallDriverUntilSeen)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_AudioDeviceScriptAlone(benchmark::State& state) {
  auto& s = sound();
  // Uses the same script and folders as BM_InstallDriverUntilSeen, so the two differ in what the
  // program does around the script. The paths are put between single quotes and must not contain
  // one themselves.
  const std::string install = "bash '" + s.setup.script.string() + "' install --bundle '" +
                              std::string(ZC_BENCH_DRIVER_BUNDLE) + "' --root '" +
                              s.setup.install_root.string() + "' --pulse-conf '" +
                              s.setup.pulse_conf_dir->string() + "' --pipewire-conf '" +
                              s.setup.pipewire_conf_dir->string() + "'";
  const std::string remove = "bash '" + s.setup.script.string() + "' remove --root '" +
                             s.setup.install_root.string() + "' --pulse-conf '" +
                             s.setup.pulse_conf_dir->string() + "' --pipewire-conf '" +
                             s.setup.pipewire_conf_dir->string() + "'";
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // The script has to return 0 even when nothing is installed, as can happen on the first pass
    // when this benchmark runs alone.
    if (std::system(remove.c_str()) != 0) std::abort();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(install.c_str()) != 0) std::abort();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // The script's own time ends when it returns. The query to the server comes after the sample,
    // so it does not count in the percentiles.
    if (!s.pair_loaded()) std::abort();
  }
  report_ms(state, std::move(ms));
}
BENCHMARK(BM_AudioDeviceScriptAlone)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
