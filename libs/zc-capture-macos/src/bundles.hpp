#pragma once
// Installed applications as identify() and the listing find them: the bundle owning an
// executable, identification with a shared unit index, and the running desktop applications.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_info.hpp"
#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_macos::grouping::detail {

struct Bundle {
  std::string path;
  std::optional<std::string> id;
  std::optional<std::string> name;
  // Counts only for the process that runs from it: an executable under /usr/libexec or a
  // desktop entry hidden from menus.
  bool system = false;
};

// The bundle owning the executable `exe` of process `pid`: its Flatpak app, its Snap, or the
// desktop entry that starts it.
std::optional<Bundle> find_bundle(const Sources& sources, std::int32_t pid, const std::string& exe);

// What the caller has just read of the process itself, so that it is not read again.
struct ProcFacts {
  std::optional<ProcStat> stat;
  std::optional<std::string> exe;
  std::optional<std::string> name;  // process_name()
};

AppIdentity identify_with(std::int32_t pid, const Sources& sources, UnitIndex& units,
                          const ProcFacts* facts = nullptr);

// The applications the desktop started: main processes of application units whose executable
// belongs to a bundle that is not a system one.
struct RunningApp {
  std::int32_t pid = 0;
  Bundle bundle;
};
std::vector<RunningApp> running_apps(const Sources& sources, UnitIndex& units);

}  // namespace zc_capture_macos::grouping::detail
