#pragma once
// Installing and removing the virtual audio device (the "Harkwell Mic" and "Harkwell Feed" pair)
// with administrator rights: the driver bundle is staged in a private folder and handed to
// scripts/audio-device, which copies it into the install root, loads the pair into the user's
// sound server and writes the start-up snippets that bring it back after a restart. As root the
// script runs directly. Otherwise pkexec runs it as root, and only the script of a system
// installation: one that root owns in folders nobody else can write, so that no program of the
// user can change what root runs. The elevated run takes no folder from the environment; the
// user's sound-server socket and cookie are handed over as files, checked to be the user's own.
// Blocking functions; the commands run them on the blocking pool.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"

namespace harkwell_desktop::bridge {

// The driver bundle this program carries: "HarkwellAudio.driver" in the resource folder, else
// (development builds) the one the build tree made; the first whose Contents/Info.plist exists.
std::optional<std::filesystem::path> bundled_driver(Shell& shell);

// How the script is run.
struct DriverSetup {
  std::filesystem::path script;        // scripts/audio-device; empty when none was found
  std::filesystem::path install_root;  // where the bundle goes (driver::install_root())
  // Folders of the start-up snippets; none leaves the script's defaults (/etc/...).
  std::optional<std::filesystem::path> pulse_conf_dir;
  std::optional<std::filesystem::path> pipewire_conf_dir;
  bool elevate = true;                        // false: run the script directly (we are root)
  std::string elevator = "/usr/bin/pkexec";  // an absolute path, never looked up in PATH
  std::chrono::milliseconds device_wait{15000};
  std::chrono::milliseconds poll{300};

  // As root: the script among the resources, else the source tree's in development builds, with
  // the install root and the snippet folders that the environment names (HARKWELL_DRIVER_ROOT,
  // HARKWELL_PULSE_CONF and HARKWELL_PIPEWIRE_CONF, read by the script itself). Otherwise the
  // resources' script alone, its real path, to be run elevated.
  static DriverSetup for_this_program(Shell& shell);
};

// What lstat says of one file: its owner and its mode (type and permission bits).
struct FileFacts {
  uid_t uid = 0;
  mode_t mode = 0;
};
// Looks a path up without following a final symbolic link; none when nothing is there.
using FileLookup = std::function<std::optional<FileFacts>(const std::filesystem::path&)>;
// The real one, through ::lstat.
std::optional<FileFacts> lstat_facts(const std::filesystem::path& path);

// A command to start, with the whole of its environment ("NAME=value").
struct AdminCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// How `script_args` (the action and its own options, e.g. {"install", "--bundle", dir}) are run
// with administrator rights, decided from facts alone: `environment` is the program's and `user`
// its real uid. Throws zc_core::Error, and nothing may be started, when
// - as root, there is no script: "The driver script is missing from this build";
// - elevating, there is no script or it is not a system installation's: "The driver can only be
//   installed from a system installation" (the script or a folder above it not root's, writable
//   by group or others (a folder only when sticky above a root-owned entry), a symbolic link, not
//   executable, or the path not absolute and normal);
// - elevating, the elevator is missing: "Installing the driver needs pkexec, which is not
//   installed";
// - elevating, the user's sound server is not a socket the user owns, or PULSE_SERVER names
//   another kind of server; or the cookie that exists is not a plain file the user owns.
// As root: {"/bin/bash", script, args..., "--root", ..., snippet folders} in `environment`.
// Elevating: {elevator, script, args..., "--pulse-socket", socket[, "--pulse-cookie", cookie]}
// in an environment of PATH and the display and language variables only. The socket is
// $PULSE_SERVER's path ("unix:" or absolute), else $XDG_RUNTIME_DIR/pulse/native, else
// /run/user/<uid>/pulse/native; the cookie $PULSE_COOKIE, else $XDG_CONFIG_HOME/pulse/cookie or
// $HOME/.config/pulse/cookie, left out when it does not exist.
AdminCommand admin_command(const DriverSetup& setup, const std::vector<std::string>& script_args,
                           const std::vector<std::string>& environment, uid_t user,
                           const FileLookup& lookup);

// Runs admin_command(...) for this process and waits. Throws its refusals; zc_core::Error
// "cancelled" when the elevation was dismissed (exit 126), the trimmed standard error on another
// failure, std::system_error when nothing could be started.
void run_as_admin(const std::vector<std::string>& script_args, const DriverSetup& setup);

// The installation: "The Harkwell Mic driver is missing from this build" without a bundle
// (nothing runs); the bundle staged in a mkdtemp folder (0700; removed afterwards whatever
// happens); the script; then up to `device_wait` for the pair. {"installed": bool}.
nlohmann::json install_driver_now(const std::optional<std::filesystem::path>& bundle,
                                  const DriverSetup& setup);
// The removal; then up to `device_wait` for the pair to go. {"installed": bool}.
nlohmann::json uninstall_driver_now(const DriverSetup& setup);

// The commands "bridge_install_driver" and "bridge_uninstall_driver".
boost::asio::awaitable<nlohmann::json> bridge_install_driver(AppState& state);
boost::asio::awaitable<nlohmann::json> bridge_uninstall_driver(AppState& state);

}  // namespace harkwell_desktop::bridge
