#include "posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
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
  close_file(fd, path);
}

}  // namespace zc_recorder
