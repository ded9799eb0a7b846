/*
 * Replaces a file in one step: bytes go to a hidden temporary file beside the target, and commit
 * flushes, closes and renames it over the target. Construct, write as often as needed, then commit
 * once. An object destroyed before its commit succeeded deletes the temporary file and leaves the
 * target as it was.
 */
#include "harkwell_desktop/recording_files/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zc_core/ids.hpp"

namespace harkwell_desktop::recording_files {

namespace {

[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::system_category()); }

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  temp_ = dir / ("." + target_.filename().native() + "." + zc_core::new_id() + ".part");
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) throw_errno(errno);
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit() {
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd_) != 0) throw_errno(errno);
  const int fd = fd_;
  // Cleared before the close, so that discard does not close the same number again if the close
  // fails.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(errno);
  committed_ = true;
  // The rename itself survives a crash only once the folder is flushed; a folder that cannot be
  // opened for that still holds the whole file.
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  AtomicFile file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace harkwell_desktop::recording_files
