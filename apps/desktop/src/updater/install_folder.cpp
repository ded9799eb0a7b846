/*
 * Works out from the running program's path which folder an update may replace, or throws an error
 * saying why it may not. own_install_folder resolves symlinks first, then rules out shared
 * folders, a missing or unreadable marker, a data folder inside the installation and missing write
 * access. It calls marker_version just to check the marker and drops the result. Nothing here
 * changes the disk.
 */
#include "harkwell_desktop/updater/install_folder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "harkwell_desktop/updater/version.hpp"
#include "zc_core/error.hpp"

namespace harkwell_desktop::updater {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // Resolves symlinks in the part of the path that exists, so that the comparisons below see real
  // paths; on an error it falls back to a purely textual clean-up.
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Folders whose other contents belong to other software: an exchange of the whole would take
// theirs along, and a clean-up beside them would reach into their neighbours.
bool shared_folder(const fs::path& dir) {
  for (const char* p : {"/", "/usr", "/usr/local", "/opt", "/home", "/var", "/tmp"})
    if (dir == fs::path(p)) return true;
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == '\0') return false;
  const fs::path home = resolved(home_env);
  for (fs::path p = home; !p.empty(); p = p.parent_path()) {
    if (dir == p) return true;  // the home folder and every folder above it
    // The root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  return dir == home / ".local" || dir == home / ".local" / "opt";
}

// Whether `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /opt/harkwell2 does not count as inside /opt/harkwell.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

// Takes the first line, trims it and checks that it parses: " v1.2.3 \r\nnotes" gives "v1.2.3".
// The leading v stays in the result.
std::string marker_version(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!Version::parse(text)) throw zc_core::Error("its installation marker names no version");
  return std::string(text);
}

fs::path own_install_folder(const fs::path& program, const fs::path& data_dir) {
  const fs::path exe = resolved(program);
  if (exe.parent_path().filename() != "bin")
    throw zc_core::Error("Harkwell does not run from an installation (" + exe.string() + ")");
  // /opt/harkwell/bin/program gives /opt/harkwell.
  const fs::path dir = exe.parent_path().parent_path();
  if (shared_folder(dir))
    throw zc_core::Error("Harkwell is installed in " + dir.string() +
                         ", which other software shares; install it into a folder of its own "
                         "(such as /opt/harkwell) to update it here");
  std::error_code ec;
  // symlink_status does not follow links, so a marker that is itself a symlink is refused.
  const fs::path marker = dir / kInstallMarker;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec)))
    throw zc_core::Error("the installation in " + dir.string() +
                         " was not made to be updated (it has no " + std::string(kInstallMarker) +
                         ")");
  std::ifstream in(marker, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    marker_version(text);
  } catch (const zc_core::Error& e) {
    throw zc_core::Error("the installation in " + dir.string() + " is not readable: " + e.what());
  }
  if (within(resolved(data_dir), dir))
    throw zc_core::Error("the data folder " + data_dir.string() + " lies inside the installation " +
                         dir.string());
  // The parent must be writable too, since the swap makes folders beside the installation and
  // renames between them.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
    throw zc_core::Error("the installation in " + dir.string() + " cannot be written by this user");
  return dir;
}

}  // namespace harkwell_desktop::updater
