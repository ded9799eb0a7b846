/*
 * Looks up embedded interface files by path with a binary search over the generated list.
 */
#include "harkwell_desktop/shell/assets.hpp"

#include <algorithm>

namespace harkwell_desktop::assets {

// Generated from the ui folder at build time (cmake/EmbedFiles.cmake).
std::span<const Asset> embedded_files();

std::span<const Asset> all() { return embedded_files(); }

const Asset* find(std::string_view path) {
  const auto files = embedded_files();
  // The list must be sorted by path. With "a" and "c" present, "b" lands on "c", hence the
  // equality check below.
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace harkwell_desktop::assets
