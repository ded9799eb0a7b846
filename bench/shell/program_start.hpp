#pragma once
// Starting a windowed program on the benchmark's X display and timing it: from the spawn to its
// first top-level window being mapped (MapNotify on the root window, the window's _NET_WM_PID
// naming the child) and to its readiness, seen either as a line "status" on its standard output
// or as its local API answering GET /v1/status; then the CPU time of the program and every
// process below it (its web processes).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell_bench {

// How a started program shows that it is ready.
struct Readiness {
  // Set: the local API of this data folder (run/api.json) answers GET /v1/status with 200.
  std::optional<std::filesystem::path> api_data_dir;
  // Otherwise: the program prints "status" on its standard output.
};

struct Started {
  pid_t pid = -1;
  double mapped_ms = 0;
  double ready_ms = 0;
};

// Starts `argv` with `env` and waits (at most 60 s) for both moments. Throws std::runtime_error
// when either never comes or the program ends first; the program is stopped then.
Started start_and_watch(const std::string& display, const std::vector<std::string>& argv,
                        std::vector<std::string> env, const Readiness& readiness);

// SIGTERM, at most 8 s to end, then SIGKILL; reaps it.
void stop_program(pid_t pid);

// CPU time (user + system, in seconds) of each process in the tree below `root`, root included.
std::vector<std::pair<pid_t, double>> tree_cpu(pid_t root);
// The CPU spent by the trees of `roots` over `span`, as a share of one core each.
std::vector<double> idle_cpu_share(const std::vector<pid_t>& roots, std::chrono::seconds span);

}  // namespace shell_bench
