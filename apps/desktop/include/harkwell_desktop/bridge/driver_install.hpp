#pragma once
// Installing and removing the virtual audio device (the "Harkwell Mic" and "Harkwell Feed" pair)
// with administrator rights: the driver bundle is staged in a private folder and handed to
// scripts/audio-device, which copies it into the install root, loads the pair into the user's
// sound server and writes the start-up snippets that bring it back after a restart. As root the
// script runs directly; otherwise through an elevation program (pkexec), to which the user's
// sound-server address and cookie are passed, since root's own client would be refused.
// Blocking functions; the commands run them on the blocking pool.
#include <chrono>
#include <filesystem>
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
  std::filesystem::path script;        // scripts/audio-device
  std::filesystem::path install_root;  // where the bundle goes (driver::install_root())
  // Folders of the start-up snippets; none leaves the script's defaults (/etc/...).
  std::optional<std::filesystem::path> pulse_conf_dir;
  std::optional<std::filesystem::path> pipewire_conf_dir;
  bool elevate = true;              // false: run the script directly (we are root)
  std::string elevator = "pkexec";  // looked up in PATH when it holds no "/"
  std::chrono::milliseconds device_wait{15000};
  std::chrono::milliseconds poll{300};

  // The script among the resources (else the source tree's in development builds), the
  // installed root, elevation unless the process is root.
  static DriverSetup for_this_program(Shell& shell);
};

// Runs `argv` with administrator rights and waits. As root directly; else
// `<elevator> env PULSE_SERVER=<server> PULSE_COOKIE=<cookie> argv...` with the user's server
// ($PULSE_SERVER, else unix:$XDG_RUNTIME_DIR/pulse/native) and cookie ($PULSE_COOKIE, else
// $XDG_CONFIG_HOME/pulse/cookie or ~/.config/pulse/cookie). Throws zc_core::Error "cancelled"
// when the elevation was dismissed (exit 126), the trimmed standard error on another failure,
// std::system_error when nothing could be started.
void run_as_admin(const std::vector<std::string>& argv, const DriverSetup& setup);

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
