#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "config_files.hpp"
#include "config_text.hpp"
#include "zc_core/config/data_dir.hpp"

namespace zc_core {

namespace {

namespace fs = std::filesystem;

// A set, non-empty variable; nullptr otherwise.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::optional<fs::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// The per-user data folder of the XDG base directory rules; "." when no home folder is known.
fs::path base_folder() {
  // The rules ignore a relative XDG_DATA_HOME.
  if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = env_value("HOME")) return fs::path(home) / ".local/share";
  if (auto home = account_home()) return *home / ".local/share";
  return ".";
}

}  // namespace

fs::path default_data_dir() {
  // An empty value counts as unset, and a relative one is resolved here, so that every file of
  // the folder is addressed the same way whatever the working folder is later.
  if (const char* v = env_value("ZC_DATA_DIR"); v != nullptr && config::text::is_valid_utf8(v)) {
    fs::path dir(v);
    if (dir.is_relative()) {
      std::error_code ec;
      fs::path abs = fs::absolute(dir, ec);
      if (!ec) dir = std::move(abs);
    }
    return dir;
  }
  const fs::path base = base_folder();
  fs::path dir = base / "Harkwell";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const fs::path former = base / "Zephyrcast";
    if (::stat(former.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      (void)::rename(former.c_str(), dir.c_str());  // a failed move leaves both as they were
  }
  return dir;
}

}  // namespace zc_core

namespace zc_core::config {

IoError::IoError(std::error_code code) : zc_core::Error(code.message()), code_(code) {}
IoError::IoError(std::error_code code, const std::string& message)
    : zc_core::Error(message), code_(code) {}

void write_private_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError(std::error_code(errno, std::system_category()));
  // An existing file may be readable by others: make it owner-only before any byte lands in it.
  (void)::fchmod(fd, 0600);
  const auto fail = [fd](int err) {
    ::close(fd);
    throw IoError(std::error_code(err, std::system_category()));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) fail(errno);
  ::close(fd);
}

void write_private_bytes(const std::filesystem::path& path, std::string_view bytes) {
  write_private_file(path, bytes, false);
}

void set_private(const std::filesystem::path& path) noexcept {
  (void)::chmod(path.c_str(), 0600);
}

std::string resolve_key(const std::string& env_name, std::string_view inline_key) {
  // A name that the environment cannot hold (NUL or "=") names no variable.
  if (!env_name.empty() &&
      env_name.find_first_of(std::string_view("=\0", 2)) == std::string::npos) {
    if (const char* v = std::getenv(env_name.c_str()); v != nullptr && text::is_valid_utf8(v)) {
      const std::string_view key = text::trim(v);
      if (!key.empty()) return std::string(key);
    }
  }
  return std::string(text::trim(inline_key));
}

}  // namespace zc_core::config
