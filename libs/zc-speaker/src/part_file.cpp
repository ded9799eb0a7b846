/*
 * Writes bytes to a part file and gives it its target name only after they are flushed. The
 * constructor creates or empties the part, write appends to it, and install flushes, closes,
 * renames and then flushes the folder, in that order. Until the rename succeeds, discard, which
 * the destructor also runs, closes and deletes the part; fd_ and done_ record how far things got.
 */
#include "zc_speaker/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "zc_core/error.hpp"

namespace zc_speaker::model {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int err) {
  throw zc_core::Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// A rename is durable only once the folder holding it is flushed.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_file_error("Could not flush", folder, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_file_error("Could not flush", folder, err);
}

}  // namespace

PartFile::PartFile(fs::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_file_error("Could not create", path_, errno);
}

PartFile::~PartFile() {
  discard();
}

void PartFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("Could not write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PartFile::install(const fs::path& target) {
  if (::fsync(fd_) != 0) throw_file_error("Could not flush", path_, errno);
  // fd_ is given up first, so that discard does not close the same number again when close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw_file_error("Could not close", path_, errno);
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) throw_file_error("Could not rename", path_, ec.value());
  // Set before the folder flush: if that throws, the file already lives at target and discard has
  // nothing to remove.
  done_ = true;
  flush_folder(target.parent_path());
}

void PartFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (std::exchange(done_, true)) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace zc_speaker::model
