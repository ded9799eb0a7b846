// The log file under load: 4 threads × 50,000 lines of 200 B through LogSink's writer (standard
// error to /dev/null, rotation at 5 MiB), beside the same threads writing the same lines with one
// write(2) each to one file under one mutex. After each run the files are checked: every line
// whole, no file over 5 MiB (counters lines_split and max_file_bytes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "harkwell_desktop/telemetry/log_file.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using harkwell_desktop::telemetry::LogGuard;
using harkwell_desktop::telemetry::RotatingFile;

// run_writers indexes lines[t] for t below this count, so all_lines builds one list for each
// thread and both loops share the constant.
constexpr int kThreads = 4;
constexpr int kLines = 50'000;
// The length includes the newline, and check_files finds line borders by this number alone. One
// run writes 4 × 50,000 × 200 B = 40,000,000 bytes. 5 MiB is 5,242,880 bytes, which is not a
// multiple of 200: at most 26,214 whole lines fit in a file of that size.
constexpr std::size_t kLineBytes = 200;

std::vector<std::string> lines_of(int thread) {
  std::vector<std::string> out;
  out.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    std::string head = "[2025-01-01 00:00:00.000] [zc_engine] [info] t" + std::to_string(thread) +
                       " n" + std::to_string(i) + " ";
    // The text before the padding is at most 55 characters ("t3 n49999 " at its longest), so
    // resize adds x's up to 199 and the newline makes 200. A prefix longer than 199 would be cut
    // here instead of padded.
    head.resize(kLineBytes - 1, 'x');
    head += '\n';
    out.push_back(std::move(head));
  }
  return out;
}

// Standard error to /dev/null while it lives.
struct QuietStderr {
  // The member initializer runs before the constructor's body, so this copy is taken while
  // standard error still points at its original target. The destructor puts that copy back.
  int saved = ::dup(STDERR_FILENO);
  QuietStderr() {
    const int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~QuietStderr() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

// Needs every line to be exactly kLineBytes long and to start with '['; lines of another length
// would be counted as split.
void check_files(benchmark::State& state, const fs::path& dir) {
  std::size_t split = 0;
  std::uintmax_t biggest = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    biggest = std::max(biggest, entry.file_size());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A remainder means the file ends in a partial line or holds a fragment somewhere.
    if (text.size() % kLineBytes != 0) ++split;
    // pos is the last byte of each line: 199, 399 and so on. For 399 the check wants a newline
    // there and '[' at 399 - 200 + 1 = 200, the first byte of the same line.
    for (std::size_t pos = kLineBytes - 1; pos < text.size(); pos += kLineBytes)
      if (text[pos] != '\n' || text[pos - kLineBytes + 1] != '[') ++split;
  }
  state.counters["lines_split"] = static_cast<double>(split);
  state.counters["max_file_bytes"] = static_cast<double>(biggest);
}

// All threads call the one write object at the same time, so it has to do its own locking.
// Capturing by reference is sound because every thread is joined before the function returns.
template <class Write>
void run_writers(const std::vector<std::vector<std::string>>& lines, Write write) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const auto& line : lines[t]) write(line);
    });
  for (auto& th : threads) th.join();
}

std::vector<std::vector<std::string>> all_lines() {
  std::vector<std::vector<std::string>> lines;
  for (int t = 0; t < kThreads; ++t) lines.push_back(lines_of(t));
  return lines;
}

void BM_LogSink_4x50k(benchmark::State& state) {
  const auto lines = all_lines();
  QuietStderr quiet;
  for (auto _ : state) {
    state.PauseTiming();
    zc_test::TempDir tmp("zc-logbench");
    auto file = RotatingFile::open(tmp / "logs");
    state.ResumeTiming();
    run_writers(lines, [&](const std::string& l) { LogGuard(*file).write_all(l); });
    state.PauseTiming();
    // Reading all the files back takes time of its own, so it happens while the timer is paused.
    check_files(state, tmp / "logs");
    file.reset();
    state.ResumeTiming();
  }
  // 200,000 items for each iteration, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations() * kThreads * kLines);
}
BENCHMARK(BM_LogSink_4x50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Reference_WriteUnderMutex_4x50k(benchmark::State& state) {
  const auto lines = all_lines();
  for (auto _ : state) {
    state.PauseTiming();
    zc_test::TempDir tmp("zc-logbench");
    const int fd =
        ::open((tmp / "ref.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The lock is held across the whole write call, so the four threads take turns and no two
    // lines are in the kernel at once from this process.
    std::mutex mu;
    state.ResumeTiming();
    run_writers(lines, [&](const std::string& l) {
      std::lock_guard lock(mu);
      benchmark::DoNotOptimize(::write(fd, l.data(), l.size()));
    });
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kLines);
}
BENCHMARK(BM_Reference_WriteUnderMutex_4x50k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
