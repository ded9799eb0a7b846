#pragma once
// What the benchmarks against a private sound server share: a guard that turns a failure into a
// skipped benchmark, a raw recorder process read sample by sample, click onsets and their
// latencies.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zc_test/pulse_server.hpp"

extern char** environ;

namespace zc_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a benchmark; a failure (no server, a player that does not show) skips it with its
// message instead of ending the program with the server still running.
inline void guarded(benchmark::State& state, void (*bench)(benchmark::State&)) {
  try {
    bench(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A recorder process whose raw mono float output is read here, sample by sample.
class RawRecorder {
 public:
  explicit RawRecorder(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~RawRecorder() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  // Reads what is there (waiting at most `limit`); calls `each` with every sample and the time
  // the read returned.
  template <class F>
  void read(std::chrono::milliseconds limit, F each) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
    char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    const auto at = Clock::now();
    pending_.append(buf, static_cast<std::size_t>(n));
    const std::size_t whole = pending_.size() / 4;
    for (std::size_t i = 0; i < whole; ++i) {
      float v;
      std::memcpy(&v, pending_.data() + 4 * i, 4);
      each(v, at);
    }
    pending_.erase(0, whole * 4);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// Finds click onsets in a sample stream: a sample above 0.3 after at least `quiet` quiet ones.
struct ClickFinder {
  explicit ClickFinder(std::size_t quiet_samples) : quiet(quiet_samples) {}
  std::size_t quiet;
  std::size_t calm = 0;
  std::vector<Clock::time_point> arrivals;
  void feed(float v, Clock::time_point at) {
    if (std::fabs(v) > 0.3f) {
      if (calm >= quiet) arrivals.push_back(at);
      calm = 0;
    } else {
      ++calm;
    }
  }
};

// Latencies (ms) from each click's write to the first arrival after it.
inline std::vector<double> match(const std::vector<long long>& written,
                                 const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> out;
  for (long long w : written) {
    const Clock::time_point t{std::chrono::nanoseconds(w)};
    for (const auto& a : arrivals) {
      if (a >= t && a - t < 1s) {
        out.push_back(std::chrono::duration<double, std::milli>(a - t).count());
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void report_latency(benchmark::State& state, const char* who, std::vector<double> ms) {
  if (ms.empty()) return;
  state.counters[std::string(who) + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[std::string(who) + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters[std::string(who) + "_clicks"] = static_cast<double>(ms.size());
}

// Reads `recorder` into `finder` on a thread of its own while the player announces its clicks
// ("click <ns>" lines), until `clicks` of them (or 10 s of quiet) and half a second more; returns
// the clicks' write times.
inline std::vector<long long> clicks_heard(zc_test::Child& player, int clicks,
                                           RawRecorder& recorder, ClickFinder& finder) {
  std::vector<long long> written;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) recorder.read(50ms, [&](float v, Clock::time_point at) { finder.feed(v, at); });
  });
  while (auto line = player.read_line(10s)) {
    if (line->rfind("click ", 0) == 0) written.push_back(std::stoll(line->substr(6)));
    if (static_cast<int>(written.size()) == clicks) break;
  }
  std::this_thread::sleep_for(500ms);
  done = true;
  reader.join();
  return written;
}

}  // namespace zc_bench
