/*
 * Runs a private pulseaudio daemon as a direct child, with its script, socket and log in the
 * server's own directory. The constructor writes the script once, so every later start sets up the
 * same devices. daemon_ holds the child's pid, or -1 once it has been reaped.
 */
#include "zc_test/pulse_server.hpp"

#include <sys/wait.h>

#include <fstream>

#include "zc_test/process.hpp"

namespace zc_test {

PulseServer::PulseServer(bool start) : SoundServer("zc-pulse", "native") {
  std::ofstream(dir() / "start.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket="
      << (dir() / "native").string() << "\n"
      << "load-module module-null-sink sink_name=out rate=48000 "
         "sink_properties=device.description=Out\n"
      << "load-module module-null-sink sink_name=micsrc channels=2 rate=48000 "
         "sink_properties=device.description=MicSource\n"
      << "load-module module-remap-source source_name=realmic master=micsrc.monitor channels=2 "
         "source_properties=device.description=RealMic\n"
      << "set-default-sink out\n"
      << "set-default-source realmic\n";
  // The temporary stream above is already closed, so the script is complete on disk before the
  // daemon reads it.
  if (start) this->start();
}

PulseServer::~PulseServer() {
  stop();
}

void PulseServer::start() {
  if (running()) return;
  auto env = process::environment_in(dir(), {}, {});
  // Staying in the foreground keeps the daemon under the pid returned here, which waitpid and the
  // stop functions rely on.
  daemon_ = process::start_logged(
      {"pulseaudio", "-n", "-F", (dir() / "start.pa").string(), "--daemonize=no",
       "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
      env, dir() / "daemon.log");
  wait_answer("pulseaudio", [this] {
    // True while the child has not exited. Once waitpid has reaped it the pid may be reused, so it
    // is dropped before anything could signal it.
    if (::waitpid(daemon_, nullptr, WNOHANG) != daemon_) return true;
    daemon_ = -1;
    return false;
  });
}

void PulseServer::stop() {
  process::stop(daemon_);
  daemon_ = -1;
  // The error code overload keeps a failed removal from throwing, which matters as the destructor
  // comes through here.
  std::error_code ec;
  std::filesystem::remove(dir() / "native", ec);
}

void PulseServer::kill() {
  process::kill_now(daemon_);
  daemon_ = -1;
  std::error_code ec;
  std::filesystem::remove(dir() / "native", ec);
}

}  // namespace zc_test
