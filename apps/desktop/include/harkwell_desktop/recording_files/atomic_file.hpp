#pragma once
// Export files that replace their target only once they are whole: the bytes go to a temporary
// file beside the target, are flushed to disk and renamed over it. Until commit() nothing at the
// target changes; a file dropped uncommitted removes its temporary file. Not shareable between
// threads; one writer per object.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace harkwell_desktop::recording_files {

class AtomicFile {
 public:
  // Creates the temporary file (".{name}.{id}.part", owner read and write plus what the umask
  // allows, as a plain create would) in the target's folder. Throws std::system_error.
  explicit AtomicFile(std::filesystem::path target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Uncommitted: closes and removes the temporary file.
  ~AtomicFile();

  // Appends; throws std::system_error (the operating system's error, EFBIG or ENOSPC midway).
  void write(std::string_view bytes);
  // Flushes the data, renames the file over the target and flushes the folder. Throws
  // std::system_error; the target is then untouched and the temporary file removed.
  void commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole of `bytes` at `target` through an AtomicFile.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace harkwell_desktop::recording_files
