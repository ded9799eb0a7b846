/*
 * Wraps raw POSIX file calls and turns their failures into exceptions that carry a path and the
 * errno text. write_file chains the smaller steps: create, write from offset 0, sync if asked,
 * close. A descriptor from create_file belongs to the caller, who must close it even when a step
 * in between throws. The path passed beside a descriptor serves the error text alone.
 */
#include "posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "zc_core/error.hpp"

namespace zc_recorder {

void throw_system_error(std::string_view what, const std::filesystem::path& path, int err) {
  throw zc_core::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

int create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_system_error("cannot create", path, errno);
  return fd;
}

void write_at(int fd, std::span<const std::uint8_t> bytes, std::size_t offset,
              const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // pwrite may take fewer bytes than asked, so the loop moves on by n: 10 bytes at offset 100
    // with n = 4 leave 6 bytes for offset 104.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      throw_system_error("cannot write", path, errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
}

void sync_data(int fd, const std::filesystem::path& path) {
  if (::fdatasync(fd) != 0) throw_system_error("cannot write", path, errno);
}

void close_file(int fd, const std::filesystem::path& path) {
  if (::close(fd) != 0) throw_system_error("cannot write", path, errno);
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool sync) {
  const int fd = create_file(path);
  try {
    write_at(fd, bytes, 0, path);
    if (sync) sync_data(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, so that a close that fails is not followed by a second close of the
  // same number, which another thread may have been given by then.
  close_file(fd, path);
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::filesystem::path& name) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throw_system_error("cannot rename", name, errno);
  // The new name is in the folder's own blocks: without their sync a power cut may lose it.
  std::filesystem::path folder = to.parent_path();
  // A bare name such as "a.flac" has an empty parent path, which open() would reject; it means the
  // current folder.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_system_error("cannot sync folder", folder, errno);
  if (::fsync(fd) != 0) {
    // Saved first, because the close below may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw_system_error("cannot sync folder", folder, err);
  }
  ::close(fd);
}

}  // namespace zc_recorder
