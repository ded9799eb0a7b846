#pragma once
// DesktopSession: a private desktop for GTK tests and the programs they start: an X server (Xvfb)
// on a display it picks itself, a session bus of its own without service activation, in-memory
// GSettings and a fresh home with its own XDG folders. Used from one thread.
//
// In-process GTK holds connections to both servers, and GDK ends the process when its X
// connection breaks (so does GDBus when the shared session bus goes). A test program that runs
// GTK therefore keeps one session for the whole process, calls apply() before GTK is initialised,
// and ends GTK's main loop and joins the thread running it before the session is destroyed (at
// exit, say): destroying the session under a running GTK kills the test program.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zc_test {

class DesktopSession {
 public:
  // Starts Xvfb (1280 x 800, 24 bits, no TCP) and the bus and prepares the folders. Throws
  // std::runtime_error when either server does not come up within 20 s. The servers' output goes
  // to /dev/null, and they are killed when this process ends without destroying the session (a
  // crash, an abort, SIGKILL, exit()).
  DesktopSession();
  // Stops the bus, then the X server, and removes the folders.
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // ":<n>".
  const std::string& display() const { return display_; }
  // The bus's address ("unix:path=...").
  const std::string& bus_address() const { return bus_address_; }
  // The session's home; XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME are
  // .config, .local/share, .cache and .local/state under it.
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

  // The session's variables as "NAME=value": DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // GSETTINGS_BACKEND=memory, GDK_BACKEND=x11, NO_AT_BRIDGE=1, HOME and the XDG folders.
  std::vector<std::string> env() const;
  // This process's environment with the session's variables in place and WAYLAND_DISPLAY
  // removed: the environment for a child program.
  std::vector<std::string> child_env() const;
  // Sets the session's variables in this process and removes WAYLAND_DISPLAY.
  void apply() const;

 private:
  void start_x();
  void start_bus();

  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_dir_;
  std::string display_;
  std::string bus_address_;
  pid_t x_pid_ = -1;
  pid_t bus_pid_ = -1;
};

}  // namespace zc_test
