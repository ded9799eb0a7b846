// The profile resolver's first scan of 20 profiles with 20 extension storage files of 4 MiB each,
// beside `grep -rlF` of the marker over the same files, and its answer for a marker found before.
// The marker sits at the end of one file of the last profile, so both read nearly everything.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "percentiles.hpp"
#include "zc_local_api/chrome_profiles.hpp"
#include "zc_test/temp_dir.hpp"

// Builds a temporary home with 20 browser profiles that hold 400 random storage files, 1600 MiB in
// all, and times the search for one marker in them. The tree is made once, at the first call of
// tree(), and the three benchmarks share it. The two resolver benchmarks call tree() before they
// make a resolver, because building the tree also points HOME at it. The first scan takes a new
// resolver in each pass, the repeated lookup keeps one, and a spawned grep gives the reference.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zc_local_api::chrome_profiles::ProfileResolver;

constexpr const char* kExt = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kMarker = "zcpm-bench-0123456789abcdef";
constexpr int kProfiles = 20;
constexpr int kFiles = 20;
constexpr std::size_t kFileSize = 4 << 20;

// home has to stay declared before user_data, whose initialiser reads home.path().
struct ProfileTree {
  zc_test::TempDir home{"zc-bench-profiles"};
  fs::path user_data = home.path() / ".config" / "google-chrome";

  ProfileTree() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The fixed seed gives the same file contents in each run, so timings compare over equal data.
    std::mt19937_64 random(7);
    std::string bytes(kFileSize, '\0');
    nlohmann::json cache = nlohmann::json::object();
    for (int p = 1; p <= kProfiles; ++p) {
      const std::string dir = "Profile " + std::string(p < 10 ? "0" : "") + std::to_string(p);
      cache[dir] = {{"name", "Person " + std::to_string(p)}};
      const auto storage = user_data / dir / "Local Extension Settings" / kExt;
      fs::create_directories(storage);
      for (int f = 1; f <= kFiles; ++f) {
        // Refills the whole shared buffer, since 4 MiB is a multiple of 8, so nothing of the
        // previous file stays in it.
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
          const auto v = random();
          std::memcpy(bytes.data() + i, &v, 8);
        }
        // The marker is 27 bytes long and starts 64 bytes before the end, so 37 random bytes
        // follow it. It lands in 000030.log of Profile 20.
        if (p == kProfiles && f == kFiles) {
          std::memcpy(bytes.data() + bytes.size() - 64, kMarker, std::strlen(kMarker));
        }
        const std::string name = "0000" + std::to_string(10 + f) + (f % 2 ? ".ldb" : ".log");
        std::ofstream(storage / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
    std::ofstream(user_data / "Local State")
        << nlohmann::json{{"profile",
                           {{"info_cache", cache}, {"last_active_profiles", {"Profile 01"}}}}}
               .dump();
  }
};

ProfileTree& tree() {
  static ProfileTree t;
  return t;
}

void BM_ResolveFirstScan(benchmark::State& state) {
  auto& t = tree();
  std::vector<double> ms;
  for (auto _ : state) {
    ProfileResolver resolver;  // nothing remembered
    // The reported samples cover resolve() alone, without making and destroying the resolver.
    const auto t0 = std::chrono::steady_clock::now();
    const auto found = resolver.resolve(std::nullopt, kExt, kMarker);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!found || found->dir != "Profile 20") state.SkipWithError("marker not found");
  }
  (void)t;
  report_ms(state, std::move(ms));
}

void BM_GrepReference(benchmark::State& state) {
  auto& t = tree();
  timed(state, [&] {
    // argv takes writable char pointers, so the arguments live in local strings that outlast the
    // spawn.
    std::string grep = "grep";
    std::string r = "-rlF";
    std::string marker = kMarker;
    std::string dir = t.user_data.string();
    char* argv[] = {grep.data(), r.data(), marker.data(), dir.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ::posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // grep exits with 0 when it has found a match; any other end makes the reference time
    // meaningless.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("grep found nothing");
  });
}

void BM_ResolveFoundAgain(benchmark::State& state) {
  tree();
  ProfileResolver resolver;
  // This untimed call does the full scan, so the timed ones ask a resolver that has already found
  // the marker.
  resolver.resolve(std::nullopt, kExt, kMarker);
  timed_us(
      state, [&] { benchmark::DoNotOptimize(resolver.resolve(std::nullopt, kExt, kMarker)); },
      [] {});
}

BENCHMARK(BM_ResolveFirstScan)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepReference)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveFoundAgain)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
