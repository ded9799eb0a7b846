/*
 * Cleans up archive folders and measures free space with POSIX calls. The two deletions treat
 * errors in opposite ways: clearing leftovers skips over them, while removing an archive stops at
 * the first one and throws, with the files unlinked so far already gone.
 */
#include "zc_recorder/archive_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "posix_file.hpp"
#include "segment_names.hpp"
#include "zc_core/error.hpp"

namespace zc_recorder {
namespace {

// Closes the listing on the throwing paths of remove_archive() too.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// The error_code overloads keep the walk from throwing; a failed step ends it.
void clean_partial(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& p = it->path();
    // unlink, not remove: a folder that happens to be named *.part is left alone.
    if (p.extension() == ".part") ::unlink(p.c_str());
  }
}

void remove_archive(const std::filesystem::path& dir) {
  // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_system_error("cannot read", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw zc_core::Error("Invalid recording archive");

  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) throw_system_error("cannot list", dir, errno);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) throw_system_error("cannot list", dir, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_segment_name(name)) continue;
    const std::filesystem::path p = dir / name;
    struct stat es {};
    if (::lstat(p.c_str(), &es) != 0) throw_system_error("cannot read", p, errno);
    // A folder with a segment's name is skipped; rmdir then finds the archive not empty and it
    // stays.
    if (S_ISDIR(es.st_mode)) continue;
    if (::unlink(p.c_str()) != 0) throw_system_error("cannot delete", p, errno);
  }
  d.reset();
  if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    throw_system_error("cannot delete", dir, errno);
  }
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // c_str() would end at an embedded NUL and statvfs would measure a different path.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(text.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 65,536 blocks of 4,096 bytes make 268,435,456, which
  // just meets the reserve.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool has_disk_reserve(const std::filesystem::path& path) {
  const auto free = free_bytes(path);
  return !free || *free >= kDiskReserveBytes;
}

}  // namespace zc_recorder
