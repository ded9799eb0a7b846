// A desktop stand-in for the crash test: as its entry would, it runs the guard mode first; else it
// runs a bridge whose route feeds the application named in its argument into "Harkwell Mic",
// guarded by itself, prints "ready" once the Mic is the default input and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "zc_capture_macos/bridge/guard.hpp"
#include "zc_capture_macos/bridge/manager.hpp"

int main(int argc, char** argv) {
  if (auto code = zc_capture_macos::bridge::guard::run_from_args(argc, argv)) return *code;
  if (argc < 2) return 2;
  zc_core::config::BridgeRoute route;
  route.id = "crash";
  route.name = "Crash";
  route.sources.emplace_back(zc_core::config::BridgeSourceApp{argv[1], argv[1]});
  route.targets.emplace_back(zc_core::config::BridgeTargetApp{"org.example.Meet", "Meet", {}});
  auto bridge = zc_capture_macos::bridge::BridgeManager::start({route}, std::nullopt, nullptr);
  bridge->set_guard_exe("/proc/self/exe");
  for (int i = 0; i < 200; ++i) {
    if (bridge->status().driver.active) {
      // The guard starts in the pass after the switch; give it that pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::printf("ready\n");
      std::fflush(stdout);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (;;) ::pause();
}
