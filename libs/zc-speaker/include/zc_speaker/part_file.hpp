#pragma once
// PartFile: the temporary file a model download is written to before it is moved into place.
// Created (or truncated) when made, written as the body arrives, and deleted when it goes without
// having been installed. Blocking file calls; one owner at a time, not safe to share between
// threads without a lock.
#include <filesystem>
#include <string_view>

namespace zc_speaker::model {

class PartFile {
 public:
  // Throws zc_core::Error "Could not create <path>: <reason>".
  explicit PartFile(std::filesystem::path path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends bytes. Throws zc_core::Error "Could not write <path>: <reason>".
  void write(std::string_view bytes);

  // Flushes the file to stable storage, closes it, renames it to `target` and flushes the folder
  // so that the rename survives a power cut. Throws zc_core::Error "Could not flush|close|rename
  // <path>: <reason>"; a failure leaves the file to discard().
  void install(const std::filesystem::path& target);

  // Closes and deletes the file unless it was installed; errors are ignored. Only the first call
  // deletes: a later one must not take a file of the same name that another download made.
  void discard() noexcept;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool done_ = false;  // installed or deleted
};

}  // namespace zc_speaker::model
