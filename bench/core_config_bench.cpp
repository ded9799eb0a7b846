// The settings document: copying the whole configuration (every settings change starts with one),
// loading the default config.json, and its pretty and parsed forms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zc_core/config/config.hpp"

namespace {

namespace fs = std::filesystem;
using zc_core::config::Config;

// Times copying, loading, writing and parsing the settings document, with the default settings
// throughout. The benchmarks that touch the disk each own a DataFolder, a new directory under the
// system's temporary path that is removed with its content when the benchmark function returns.
// The others work in memory.
class DataFolder {
 public:
  DataFolder() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, and
    // path_ is set only after it has succeeded.
    std::string pattern = (fs::temp_directory_path() / "zc-config-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~DataFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_ConfigCopy(benchmark::State& state) {
  const Config config;
  for (auto _ : state) {
    Config copy = config.clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ConfigCopy);

void BM_LoadOrInitDefaultDocument(benchmark::State& state) {
  DataFolder dir;
  (void)Config::load_or_init(dir.path());  // first start: writes the defaults
  for (auto _ : state) {
    Config loaded = Config::load_or_init(dir.path());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadOrInitDefaultDocument);

void BM_DocumentText(benchmark::State& state) {
  const Config config;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = config.to_document_text();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DocumentText);

void BM_ParseDocument(benchmark::State& state) {
  const std::string text = Config{}.to_document_text();
  for (auto _ : state) {
    Config parsed = Config::parse_document(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument);

void BM_Save(benchmark::State& state) {
  DataFolder dir;
  const Config config;
  // All passes save into the same folder, so only the first one starts with it empty.
  for (auto _ : state) config.save(dir.path());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

}  // namespace
