#include "zc_test/pipewire_server.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "zc_test/process.hpp"

namespace zc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PipeWireServer::PipeWireServer(bool start) : SoundServer("zc-pipewire", "pulse/native") {
  if (start) this->start();
}

PipeWireServer::~PipeWireServer() {
  stop();
}

void PipeWireServer::start() {
  if (running()) return;
  const std::string bus = "unix:path=" + (dir() / "bus").string();
  // Nothing of the user's own session reaches the stack: no display, no other bus or PipeWire,
  // no configuration or saved state.
  auto env = process::environment_in(
      dir(),
      {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
       "PIPEWIRE_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"},
      {"DBUS_SESSION_BUS_ADDRESS=" + bus});
  try {
    if (pids_[0] <= 0) {  // a restart after kill() keeps the bus
      pids_[0] = process::start_logged(
          {"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"}, env,
          dir() / "dbus.log");
    }
    // Each daemon starts once the socket of the one before it is there (a busy machine may take
    // a while); one that never comes shows in the check of the whole stack below.
    for (int i = 0; i < 1500 && !fs::exists(dir() / "bus"); ++i) std::this_thread::sleep_for(20ms);
    pids_[1] = process::start_logged({"pipewire"}, env, dir() / "pipewire.log");
    for (int i = 0; i < 1500 && !fs::exists(dir() / "pipewire-0"); ++i)
      std::this_thread::sleep_for(20ms);
    pids_[2] = process::start_logged({"wireplumber"}, env, dir() / "wireplumber.log");
    pids_[3] = process::start_logged({"pipewire-pulse"}, env, dir() / "pipewire-pulse.log");
  } catch (...) {
    stop();
    throw;
  }
  wait_answer("the PipeWire stack", [this] {
    return std::none_of(pids_.begin(), pids_.end(),
                        [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; });
  });
  // The same devices as the PulseAudio server's start script; pipewire-pulse takes the modules
  // only from a client. On a busy machine the stack has refused one of these steps right after it
  // first answered; a refused step is tried again for a while, and what pactl said is kept.
  const auto step = [this](const std::vector<std::string>& args) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      try {
        pactl(args);
        return;
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "PipeWire stack set-up, trying again: %s\n", e.what());
        if (std::chrono::steady_clock::now() > give_up) {
          stop();
          throw;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  step({"load-module", "module-null-sink", "sink_name=out", "rate=48000",
        "sink_properties=device.description=Out"});
  step({"load-module", "module-null-sink", "sink_name=micsrc", "channels=2", "rate=48000",
        "sink_properties=device.description=MicSource"});
  step({"load-module", "module-remap-source", "source_name=realmic", "master=micsrc.monitor",
        "channels=2", "source_properties=device.description=RealMic"});
  step({"set-default-sink", "out"});
  step({"set-default-source", "realmic"});
  // The session manager applies the defaults a moment later.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto info = pactl({"info"});
    if (info.find("Default Sink: out\n") != std::string::npos &&
        info.find("Default Source: realmic\n") != std::string::npos)
      return;
    if (std::chrono::steady_clock::now() > give_up) {
      stop();
      throw std::runtime_error("the PipeWire stack did not take the default devices");
    }
    std::this_thread::sleep_for(20ms);
  }
}

void PipeWireServer::kill() {
  for (std::size_t i = 1; i < pids_.size(); ++i) {
    process::kill_now(pids_[i]);
    pids_[i] = -1;
  }
  std::error_code ec;
  for (const char* socket : {"pulse/native", "pulse/pid", "pipewire-0", "pipewire-0.lock"})
    fs::remove(dir() / socket, ec);
}

void PipeWireServer::stop() {
  // The clients first, the bus last.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    process::stop(*it);
    *it = -1;
  }
  std::error_code ec;
  for (const char* socket : {"pulse/native", "pipewire-0", "pipewire-0.lock", "bus"})
    fs::remove(dir() / socket, ec);
}

}  // namespace zc_test
