#pragma once
// PulseServer: the PulseAudio daemon as a private SoundServer, reached through <folder>/native
// with anonymous access. Used from one thread.
#include "zc_test/sound_server.hpp"

namespace zc_test {

class PulseServer : public SoundServer {
 public:
  // Prepares the folder and the environment; starts the daemon unless `start` is false.
  explicit PulseServer(bool start = true);
  ~PulseServer() override;

  void start() override;
  void stop() override;
  void kill() override;
  bool running() const override { return daemon_ > 0; }
  ServerKind kind() const override { return ServerKind::pulseaudio; }
  std::vector<pid_t> server_pids() const override { return {daemon_}; }
  pid_t pid() const { return daemon_; }

 private:
  pid_t daemon_ = -1;
};

}  // namespace zc_test
