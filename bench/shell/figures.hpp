#pragma once
// The shell benchmark's figures: summaries of samples and the printed lines that set a figure
// beside its target (and its reference) with PASS or MISS.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

namespace shell_bench::figures {

struct Stats {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

inline Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

inline double median(std::vector<double> v) { return stats_of(std::move(v)).p50; }

inline const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

void line(const char* format, auto... args) {
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

// Ours beside a reference: the ratio and its target.
inline void compare(const char* what, double ours, const char* reference, double ref, double max_ratio) {
  const double ratio = ours / ref;
  line("  %-44s ours %9.3f ms | %s %9.3f ms | ratio %.2fx (target <= %.2fx) %s", what, ours,
       reference, ref, ratio, max_ratio, verdict(ratio <= max_ratio));
}

inline void absolute(const char* what, double value, const char* unit, double target) {
  line("  %-44s %9.3f %s (target <= %g %s) %s", what, value, unit, target, unit,
       verdict(value <= target));
}

}  // namespace shell_bench::figures
