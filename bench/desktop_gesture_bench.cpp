// The browser-tab gesture on a private X server (Xvfb, no window manager), in milliseconds at
// p50/p95/max:
// - raised: the gesture is waiting (another window in front); the fake browser takes the input
//   focus; until its key-down arrives. The gesture looks every 80 ms, so the raise lands at a
//   random point of the poll.
// - in_front: the browser is in front before the call; from the call to the key-down.
// - announced: as raised, but as a window manager does it: _NET_ACTIVE_WINDOW names the browser
//   and it gets the focus (the gesture wakes on the root's property change, not its next look).
// Each includes the 150 ms the browser is given to settle before the keys; the counters
// *_after_settle_ms subtract it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fake_browser.hpp"
#include "harkwell_desktop/mac/gesture.hpp"
#include "zc_test/desktop_session.hpp"

namespace {

using namespace std::chrono_literals;
using harkwell_desktop::gesture_testing::FakeWindow;
using Clock = std::chrono::steady_clock;

const std::string& display() {
  // Destroyed at exit, which stops its X server and bus.
  static zc_test::DesktopSession session;
  return session.display();
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  state.counters["max_ms"] = ms.back();
  state.counters["p50_after_settle_ms"] = p50 - 150.0;
  state.counters["max_after_settle_ms"] = ms.back() - 150.0;
}

enum class Raise { focus, announce, before };

void BM_Gesture(benchmark::State& state, Raise how) {
  FakeWindow terminal(display(), "xterm", "XTerm");
  std::vector<double> ms;
  for (auto _ : state) {
    FakeWindow browser(display(), "chromium", "Chromium");
    Clock::time_point t0;
    std::future<harkwell_desktop::mac::Gesture> pending;
    if (how == Raise::before) {
      browser.focus();
      t0 = Clock::now();
      pending = std::async(std::launch::async, [] {
        return harkwell_desktop::mac::post_gesture("org.chromium.chromium", display());
      });
    } else {
      terminal.focus();
      pending = std::async(std::launch::async, [] {
        return harkwell_desktop::mac::post_gesture("org.chromium.chromium", display());
      });
      // Let the gesture settle into its polling at a point that drifts against the 80 ms period.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 13 * (ms.size() % 7)));
      t0 = Clock::now();
      if (how == Raise::announce)
        browser.activate_as_window_manager();
      else
        browser.focus();
    }
    if (pending.get() != harkwell_desktop::mac::Gesture::sent || !browser.wait_keys(1, 10s)) {
      state.SkipWithError("no key-down");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(browser.keys().front().at - t0).count());
  }
  report(state, std::move(ms));
}

BENCHMARK_CAPTURE(BM_Gesture, raised, Raise::focus)
    ->Iterations(28)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Gesture, announced, Raise::announce)
    ->Iterations(28)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Gesture, in_front, Raise::before)
    ->Iterations(28)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
