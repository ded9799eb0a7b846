#pragma once
// PipeWireServer: PipeWire with its session manager and its PulseAudio-compatible server as a
// private SoundServer: a session bus, pipewire, wireplumber and pipewire-pulse, reached through
// <folder>/pulse/native. The devices are loaded through pactl once it answers. Used from one
// thread.
#include <array>

#include "zc_test/sound_server.hpp"

namespace zc_test {

class PipeWireServer : public SoundServer {
 public:
  // Prepares the folder and the environment; starts the stack unless `start` is false.
  explicit PipeWireServer(bool start = true);
  ~PipeWireServer() override;

  void start() override;
  void stop() override;
  // Kills pipewire, wireplumber and pipewire-pulse; the session bus stays, as on a desktop.
  void kill() override;
  bool running() const override { return pids_[1] > 0; }
  ServerKind kind() const override { return ServerKind::pipewire; }
  // pipewire, wireplumber and pipewire-pulse.
  std::vector<pid_t> server_pids() const override { return {pids_[1], pids_[2], pids_[3]}; }

 private:
  // The session bus, pipewire, wireplumber and pipewire-pulse, in the order they start.
  std::array<pid_t, 4> pids_{-1, -1, -1, -1};
};

}  // namespace zc_test
