#pragma once
// Configuration from the environment and the log folder. No state: the environment and the home
// folder are read at every call; safe from any thread that does not change the environment.
#include <filesystem>
#include <optional>
#include <string>

namespace harkwell_desktop::telemetry {

// The one rule for configuration from environment variables: the variable's value when it is set
// and valid UTF-8, else `fallback`; the result is that candidate unchanged (not trimmed) when it
// holds anything besides Unicode white space, else nothing. So a variable set blank gives nothing
// even when a fallback exists.
std::optional<std::string> setting(const char* name,
                                   const std::optional<std::string>& fallback = std::nullopt);

// The log folder: "logs" in $ZC_DATA_DIR when the variable is set (even empty: then "logs" in the
// working folder); else "Harkwell/logs" in $XDG_STATE_HOME (an absolute path) or in
// $HOME/.local/state; with no $HOME, "logs" in the default data folder. Creates nothing.
std::filesystem::path logs_dir();

}  // namespace harkwell_desktop::telemetry
