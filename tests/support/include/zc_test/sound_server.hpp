#pragma once
// SoundServer: a private sound server for one test program, in a temporary folder that is its
// XDG_RUNTIME_DIR and HOME. Two kinds answer the same client protocol: PulseServer (the
// PulseAudio daemon) and PipeWireServer (PipeWire with its compatible server); tests that must
// hold on both are parameterised over ServerKind. Every kind offers the same devices: the null
// sink "out" (the default sink, 48 kHz) and a two-channel microphone "realmic" (the default
// source), a remapped monitor of the null sink "micsrc": what is played into "micsrc" is what
// "realmic" hears. While a server object exists, PULSE_SERVER names it and client autospawn is
// off in this process (and so in the programs it starts). Child runs a program with that
// environment. Used from one thread.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_test {

// A started program, killed (SIGTERM, then SIGKILL) and reaped when destroyed, and killed with
// this process should it end first (zc_test::process::spawn).
class Child {
 public:
  // Starts argv[0] (searched on PATH) with this process's environment; with `read_output` its
  // standard output can be read line by line, with `write_input` its standard input written
  // (else it reads /dev/null); with `errors_too` its standard error joins the output read.
  // What is not read goes to /dev/null. Throws std::runtime_error.
  explicit Child(const std::vector<std::string>& argv, bool read_output = false,
                 bool write_input = false, bool errors_too = false);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line break, or none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether its output has ended and every line of it has been read.
  bool output_ended() const { return out_ < 0 && pending_.empty(); }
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

enum class ServerKind { pulseaudio, pipewire };
// Every kind, for tests that run on each: ::testing::ValuesIn(zc_test::kServerKinds).
inline constexpr std::array<ServerKind, 2> kServerKinds{ServerKind::pulseaudio,
                                                        ServerKind::pipewire};

// "PulseAudio" or "PipeWire" (also a valid test name part).
std::string server_name(ServerKind kind);

class SoundServer {
 public:
  virtual ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server with its devices and waits (at most 30 s) until it answers. Throws
  // std::runtime_error (the message names the log in dir()).
  virtual void start() = 0;
  // Stops the server's processes and waits for them.
  virtual void stop() = 0;
  // Kills the processes that serve audio at once (SIGKILL), as a crash would, and reaps them;
  // their clients lose the connection. start() brings the same server back at the same address.
  virtual void kill() = 0;
  virtual bool running() const = 0;
  virtual ServerKind kind() const = 0;
  // The processes that serve audio while it runs (for CPU figures).
  virtual std::vector<pid_t> server_pids() const = 0;

  const std::filesystem::path& dir() const { return dir_; }
  // "unix:<socket>"
  std::string address() const;
  // Runs pactl against the server; returns its output. Throws std::runtime_error on failure, with
  // the command and what pactl said.
  std::string pactl(const std::vector<std::string>& args) const;
  // The indexes of the sink inputs that a process plays through.
  std::vector<std::uint32_t> sink_inputs(pid_t pid) const;

  // The test player (tests/support/tools/pulse_player.cpp).
  static std::filesystem::path player();

 protected:
  // Makes the folder (/tmp/<prefix>-XXXXXX) and points this process at `socket` inside it.
  SoundServer(const std::string& prefix, const std::filesystem::path& socket);
  // Waits until pactl answers while `alive` holds; throws with `what` in the message otherwise.
  void wait_answer(const std::string& what, const std::function<bool()>& alive);

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::optional<std::string> old_server_, old_config_;
};

// A server of `kind`, started unless `start` is false.
std::unique_ptr<SoundServer> make_sound_server(ServerKind kind, bool start = true);

}  // namespace zc_test
