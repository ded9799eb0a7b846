#pragma once
// PulseServer: a private PulseAudio daemon for one test program, in a temporary folder that is
// its XDG_RUNTIME_DIR and HOME, reached through <folder>/native with anonymous access. It has the
// null sink "out" (the default sink, 48 kHz) and a two-channel microphone "realmic" (the default
// source), a remapped monitor of the null sink "micsrc": what is played into "micsrc" is what
// "realmic" hears. While it exists, PULSE_SERVER names it and client autospawn is off in this
// process (and so in the programs it starts). Child runs a program with that environment.
// Used from one thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_test {

// A started program, killed (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
 public:
  // Starts argv[0] (searched on PATH) with this process's environment; with `read_output` its
  // standard output can be read line by line, with `write_input` its standard input written
  // (else it reads /dev/null). Throws std::runtime_error.
  explicit Child(const std::vector<std::string>& argv, bool read_output = false,
                 bool write_input = false);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line break, or none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Writes `text` to its standard input. Throws std::runtime_error when it was not started with
  // `write_input` or the write fails.
  void write(std::string_view text);
  // Closes its standard input, so that it sees the end of its input.
  void close_input();
  // Waits for it to end; returns its exit status (-1 when killed by a signal).
  int wait();
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
};

class PulseServer {
 public:
  // Prepares the folder and the environment; starts the daemon unless `start` is false.
  explicit PulseServer(bool start = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the daemon and waits (at most 10 s) until it answers. Throws std::runtime_error.
  void start();
  // Stops the daemon and waits for it.
  void stop();
  bool running() const { return daemon_ > 0; }
  pid_t pid() const { return daemon_; }

  const std::filesystem::path& dir() const { return dir_; }
  // "unix:<dir>/native"
  std::string address() const;
  // Runs pactl against the server; returns its output. Throws std::runtime_error on failure.
  std::string pactl(const std::vector<std::string>& args) const;
  // The indexes of the sink inputs that a process plays through.
  std::vector<std::uint32_t> sink_inputs(pid_t pid) const;

  // The test player (tests/support/tools/pulse_player.cpp).
  static std::filesystem::path player();

 private:
  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::optional<std::string> old_server_, old_config_;
};

}  // namespace zc_test
