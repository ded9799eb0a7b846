#include "harkwell_desktop/telemetry/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "harkwell_desktop/telemetry/settings.hpp"
#include "zc_runtime/log.hpp"

namespace harkwell_desktop::telemetry {

namespace fs = std::filesystem;

namespace {

// Creates `dir` and its missing parents owner-only, then makes `dir` itself owner-only (logs hold
// paths, titles and error details). Failures are ignored.
void make_private_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    (void)::mkdir(partial.c_str(), 0700);
  }
  (void)::chmod(dir.c_str(), 0700);
}

// Writes all of `data` unless the descriptor fails; returns the bytes written.
std::size_t write_fully(LogFiles* files, int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = files != nullptr ? files->write(fd, data.data() + done, data.size() - done)
                                       : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

int LogFiles::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int LogFiles::rename(const char* from, const char* to) {
  return ::rename(from, to);
}
ssize_t LogFiles::write(int fd, const void* data, std::size_t n) {
  return ::write(fd, data, n);
}

RotatingFile::RotatingFile(fs::path dir, std::shared_ptr<LogFiles> files)
    : dir_(std::move(dir)),
      path_((dir_ / "harkwell.log").string()),
      backup_((dir_ / "harkwell.log.1").string()),
      files_(files ? std::move(files) : std::make_shared<LogFiles>()) {}

std::shared_ptr<RotatingFile> RotatingFile::open(fs::path dir, std::shared_ptr<LogFiles> files) {
  std::shared_ptr<RotatingFile> file(new RotatingFile(std::move(dir), std::move(files)));
  make_private_dir(file->dir_);
  // The measured length counts even when the file cannot be opened: a line that would take it
  // past the limit still tries a rotation, which may succeed where the open did not.
  struct stat st {};
  if (::stat(file->path_.c_str(), &st) == 0) file->size_ = static_cast<std::uint64_t>(st.st_size);
  std::lock_guard lock(file->mu_);
  try {
    file->reopen();
  } catch (...) {
  }
  return file;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t RotatingFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool RotatingFile::is_open() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void RotatingFile::reopen() {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = files_->open(path_.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {  // the folder went away: make it again
    make_private_dir(dir_);
    fd = files_->open(path_.c_str(), kFlags, 0600);
  }
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
}

void RotatingFile::rotate() {
  // Until the rename succeeds the current file stays open and keeps every line.
  if (files_->rename(path_.c_str(), backup_.c_str()) != 0) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  reopen();
}

void RotatingFile::write_line(std::string_view line) noexcept {
  if (line.empty()) return;
  try {
    std::lock_guard lock(mu_);
    if (fd_ < 0) reopen();
    // An empty file is never rotated: a line longer than the limit goes whole into a fresh file
    // and the backup keeps the lines before it.
    if (size_ > 0 && size_ + line.size() > kLogFileLimit) rotate();
    if (fd_ < 0) return;
    size_ += write_fully(files_.get(), fd_, line);
  } catch (...) {
    // A failing file system call must not take the caller down; the lock is released above.
  }
}

void LogGuard::write_all(std::string_view line) noexcept {
  if (line.empty()) return;
  (void)write_fully(nullptr, STDERR_FILENO, line);
  file_.write_line(line);
}

LogSink::LogSink(std::shared_ptr<RotatingFile> file)
    : file_(std::move(file)), formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

void LogSink::log(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  {
    std::lock_guard lock(format_mu_);
    formatter_->format(msg, buf);
  }
  guard().write_all(std::string_view(buf.data(), buf.size()));
}

void LogSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void LogSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(format_mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<LogSink> install_log_file() {
  auto sink = std::make_shared<LogSink>(RotatingFile::open(logs_dir()));
  zc_runtime::configure_logging("info");
  zc_runtime::set_log_sinks({sink});
  return sink;
}

}  // namespace harkwell_desktop::telemetry
