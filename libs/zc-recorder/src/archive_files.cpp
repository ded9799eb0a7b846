#include "zc_recorder/archive_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "zc_core/error.hpp"

namespace zc_recorder {
namespace {

[[noreturn]] void system_error(std::string_view what, const std::filesystem::path& path, int err) {
  throw zc_core::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// "000012.flac" or "000012.flac.part": at least six ASCII digits before the suffix.
bool is_segment_name(std::string_view name) {
  if (!valid_utf8(name)) return false;
  std::string_view stem;
  for (std::string_view suffix : {std::string_view(".flac.part"), std::string_view(".flac")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      stem = name.substr(0, name.size() - suffix.size());
      break;
    }
  }
  return stem.size() >= 6 &&
         std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) system_error("cannot read", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw zc_core::Error("Invalid recording archive");

  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) system_error("cannot list", dir, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) system_error("cannot list", dir, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_segment_name(name)) continue;
    const std::filesystem::path p = dir / name;
    struct stat es {};
    if (::lstat(p.c_str(), &es) != 0) system_error("cannot read", p, errno);
    if (S_ISDIR(es.st_mode)) continue;
    if (::unlink(p.c_str()) != 0) system_error("cannot delete", p, errno);
  }
  d.reset();
  if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    system_error("cannot delete", dir, errno);
  }
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(text.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool has_disk_reserve(const std::filesystem::path& path) {
  const auto free = free_bytes(path);
  return !free || *free >= kDiskReserveBytes;
}

}  // namespace zc_recorder
