// The voice side of the recording store on a generated store of 500 voice profiles x 20 samples of
// 256 floats (10,000 voiceprints, 10 MB of vectors): loading every voiceprint of the current model
// (what speaker matching reads), with and without first-touch page faults, against the bare SQLite
// scan of the same rows as a floor; listing the profiles with their counts; adding a sample with
// trimming on a full profile.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "zc_store/store.hpp"

namespace {

constexpr int kProfiles = 500;
constexpr int kSamplesPerProfile = 20;
constexpr std::size_t kDim = 256;
const std::string kModel = "ecapa-256";

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<zc_store::Store> store;
  std::vector<std::string> profiles;
  std::mt19937 rng{7};
  double build_secs = 0;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-voices-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    store = zc_store::Store::open((dir / "zc.db").string());
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < kProfiles; ++p) {
      profiles.push_back(store->create_voice_profile("Speaker " + std::to_string(p)));
      for (int s = 0; s < kSamplesPerProfile; ++s)
        store->add_voice_sample(profiles.back(), kModel, vector(), std::nullopt, s < 5);
    }
    build_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    store->locked([](zc_store::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<float> vector() {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (auto& x : v) x = n(rng);
    return v;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadAllVoiceprints(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto samples = f.store->voice_samples(kModel);
    rows = samples.size();
    benchmark::DoNotOptimize(samples.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDim * 4));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["build_s"] = f.build_secs;
}
BENCHMARK(BM_LoadAllVoiceprints)->Unit(benchmark::kMillisecond);

// The same with the C library asked to keep freed heap memory instead of handing it back to the
// system after every load: the part of the figure above that is first-touch page faults of the
// 10 MB of fresh vectors rather than the store's own work.
void BM_LoadAllVoiceprints_WarmHeap(benchmark::State& state) {
  auto& f = fixture();
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto samples = f.store->voice_samples(kModel);
    rows = samples.size();
    benchmark::DoNotOptimize(samples.data());
  }
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDim * 4));
}
BENCHMARK(BM_LoadAllVoiceprints_WarmHeap)->Unit(benchmark::kMillisecond);

// The same query stepped through with the BLOB touched in place: what SQLite alone costs.
void BM_LoadAllVoiceprints_SqliteFloor(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = f.store->locked([&](zc_store::Connection& c) {
      auto st = c.prepare(
          "SELECT s.profile_id, p.name, s.vector FROM voice_samples s "
          "JOIN voice_profiles p ON p.id = s.profile_id WHERE s.model = ?1 "
          "ORDER BY s.profile_id, s.created_at, s.rowid");
      st.bind(1, kModel);
      std::size_t n = 0;
      while (st.step()) {
        benchmark::DoNotOptimize(sqlite3_column_blob(st.handle(), 2));
        benchmark::DoNotOptimize(sqlite3_column_text(st.handle(), 1));
        ++n;
      }
      return n;
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDim * 4));
}
BENCHMARK(BM_LoadAllVoiceprints_SqliteFloor)->Unit(benchmark::kMillisecond);

void BM_ListVoiceProfiles(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->voice_profiles());
}
BENCHMARK(BM_ListVoiceProfiles)->Unit(benchmark::kMillisecond);

// A recognised voice's sample on a full profile: insert, trim back to 20, one transaction.
void BM_AddSampleWithTrim(benchmark::State& state) {
  auto& f = fixture();
  const auto v = f.vector();
  std::size_t i = 0;
  for (auto _ : state) {
    f.store->add_voice_sample(f.profiles[i++ % f.profiles.size()], kModel, v, std::nullopt, false);
  }
}
BENCHMARK(BM_AddSampleWithTrim)->Unit(benchmark::kMicrosecond);

}  // namespace
