#include "status_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"

namespace zc_engine::session {

namespace fs = std::filesystem;

namespace {

// One page: what every file system allocates at least, so an overwrite stays inside it.
constexpr std::size_t kMarkerBytes = 4096;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `text` at offset 0; false on any failure (errno set).
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `json` padded with spaces to the marker's size, ending in a line break.
std::string padded(std::string json) {
  json.resize(kMarkerBytes - 1, ' ');
  json += '\n';
  return json;
}

// The kept status as the marker's text, the failure shortened until it fits (escaping may make a
// text longer than its bytes).
std::string marker_text(const zc_store::KeptStatus& kept) {
  std::string failure = kept.failure.value_or("");
  for (;;) {
    zc_core::json::Value v = zc_core::json::Value::object();
    v["status"] = kept.status;
    if (kept.failure) v["failure"] = failure;
    std::string text = zc_core::json::dump_compact(v);
    if (text.size() < kMarkerBytes) return padded(std::move(text));
    if (failure.empty()) throw zc_core::Error("status too long for its marker");
    failure.resize(failure.size() * 3 / 4);
    // A cut through a UTF-8 sequence would turn into U+FFFD; drop its leading bytes instead.
    while (!failure.empty() && (static_cast<unsigned char>(failure.back()) & 0xC0) == 0x80)
      failure.pop_back();
    if (!failure.empty() && (static_cast<unsigned char>(failure.back()) & 0x80) != 0)
      failure.pop_back();
  }
}

}  // namespace

void create_status_marker(const fs::path& folder) {
  const fs::path path = folder / kStatusMarkerName;
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  auto fail = [&](std::string_view what) {
    throw zc_core::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
  };
  if (file.fd < 0) fail("cannot create");
  // Written, not only reserved: a file system that allocates late (or a sparse file) must have
  // counted the page already, so that the overwrite later needs nothing more.
  if (const int err = ::posix_fallocate(file.fd, 0, kMarkerBytes); err != 0 && err != EOPNOTSUPP) {
    errno = err;
    fail("cannot write");
  }
  if (!write_all(file.fd, padded("{}"))) fail("cannot write");
  if (::close(std::exchange(file.fd, -1)) != 0) fail("cannot write");
}

bool keep_status(const fs::path& folder, const zc_store::KeptStatus& kept) noexcept {
  try {
    const std::string text = marker_text(kept);
    Fd file{::open((folder / kStatusMarkerName).c_str(), O_WRONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    if (!write_all(file.fd, text)) return false;
    return ::fdatasync(file.fd) == 0;
  } catch (const std::exception&) {
    return false;  // out of memory for the text
  }
}

std::optional<zc_store::KeptStatus> kept_status(const fs::path& folder) noexcept {
  try {
    Fd file{::open((folder / kStatusMarkerName).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    std::string text(kMarkerBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n =
          ::pread(file.fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    const zc_core::json::Value v = zc_core::json::parse(text);
    if (!v.is_object() || !v.contains("status") || !v["status"].is_string()) return std::nullopt;
    zc_store::KeptStatus kept{v["status"].get<std::string>(), std::nullopt};
    if (kept.status != "stopped" && kept.status != "failed") return std::nullopt;
    if (v.contains("failure")) {
      if (!v["failure"].is_string()) return std::nullopt;
      kept.failure = v["failure"].get<std::string>();
    }
    return kept;
  } catch (const std::exception&) {
    return std::nullopt;  // a torn or foreign file keeps nothing
  }
}

void remove_status_marker(const fs::path& folder) noexcept {
  std::error_code ec;
  fs::remove(folder / kStatusMarkerName, ec);
}

}  // namespace zc_engine::session
