#pragma once
// The installation an update may replace: a folder that is Harkwell's alone, made by an install
// with HARKWELL_UPDATABLE and marked by the file ".harkwell-install" naming its version. Pure
// functions of their arguments, the environment (HOME) and the file system; safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace harkwell_desktop::updater {

// The marker an updatable install writes into its folder; an update package carries its own,
// which names the package's version (so the signature covers the version).
inline constexpr std::string_view kInstallMarker = ".harkwell-install";

// The folder of the installation that `program` ("<dir>/bin/harkwell-desktop") belongs to, when
// updates may exchange it: it carries the marker, is no folder that other software shares (the
// root, /usr, /usr/local, /opt, /home, the home folder, ~/.local, ~/.local/opt and the folders
// above the home folder), does not hold `data_dir`, and it and its parent are writable. Throws
// zc_core::Error saying why updates are off otherwise.
std::filesystem::path own_install_folder(const std::filesystem::path& program,
                                         const std::filesystem::path& data_dir);

// The version a marker's text names (its first line, trimmed). Throws zc_core::Error when it
// names no semantic version.
std::string marker_version(std::string_view text);

}  // namespace harkwell_desktop::updater
