#pragma once
// The desktop application's log file: "harkwell.log" in the log folder with one backup
// "harkwell.log.1", owner-only, rotated before a line would take it past 5 MiB. LogSink is the one
// writer of every logger: each line goes to standard error first, then to the file under the
// RotatingFile's mutex. Logging never fails its caller and never loses a line to a failed
// rotation. Every operation is safe from any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace harkwell_desktop::telemetry {

inline constexpr std::uint64_t kLogFileLimit = 5 * 1024 * 1024;  // 5,242,880 bytes

// The file system calls the log file makes; tests replace some to fail or throw.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual ssize_t write(int fd, const void* data, std::size_t n);
};

// The state of the log file, shared by the sink and its writers.
class RotatingFile {
 public:
  // Creates the folder (0700, parents too), makes it owner-only, measures "harkwell.log" and opens
  // it for appending (0600). Every failure is ignored: lines then go to standard error only until
  // a later line manages to open the file.
  static std::shared_ptr<RotatingFile> open(std::filesystem::path dir,
                                            std::shared_ptr<LogFiles> files = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one whole line to the file, rotating first when the file holds something and the line
  // would take it past kLimit. A failed rename keeps the current file and appends to it (the
  // rotation is tried again at the next line); a file that is not open is opened again at each
  // line. Never throws; nothing is held when it returns.
  void write_line(std::string_view line) noexcept;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t size() const;  // bytes in "harkwell.log" as this process knows them
  bool is_open() const;

 private:
  RotatingFile(std::filesystem::path dir, std::shared_ptr<LogFiles> files);
  void reopen();  // under mu_
  void rotate();  // under mu_

  std::filesystem::path dir_;
  std::string path_;    // "harkwell.log"
  std::string backup_;  // "harkwell.log.1"
  std::shared_ptr<LogFiles> files_;
  mutable std::mutex mu_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// The writer of one formatted line.
class LogGuard {
 public:
  explicit LogGuard(RotatingFile& file) : file_(file) {}
  // Standard error first (its failure ignored), then the file. An empty line does nothing.
  // Always succeeds.
  void write_all(std::string_view line) noexcept;

 private:
  RotatingFile& file_;
};

// The sink every logger writes through: formats the event into one line (no colours) and hands it
// to a LogGuard in one call, so a line is never split between two files.
class LogSink : public spdlog::sinks::sink {
 public:
  explicit LogSink(std::shared_ptr<RotatingFile> file);

  LogGuard guard() { return LogGuard(*file_); }
  const std::shared_ptr<RotatingFile>& file() const { return file_; }

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  std::shared_ptr<RotatingFile> file_;
  std::mutex format_mu_;  // spdlog's formatters keep a cache and are not thread-safe
  std::unique_ptr<spdlog::formatter> formatter_;
};

// The log set-up of the program's start: the log file in logs_dir(), a LogSink as the one writer
// of every logger, the level filter from SPDLOG_LEVEL ("info" when absent or unusable). Returns
// the sink (the program keeps it for the life of the process).
std::shared_ptr<LogSink> install_log_file();

}  // namespace harkwell_desktop::telemetry
