// zc_speaker::model::ensure: the download of a model file that is not installed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "sha256.hpp"
#include "zc_core/error.hpp"
#include "zc_net/http_client.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_speaker/model.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_speaker::model {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDownloadFailed = "voice model download";
constexpr const char* kTooLarge = "voice model download is larger than expected";
constexpr auto kDownloadLimit = std::chrono::seconds(600);

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int err) {
  throw zc_core::Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// The ".part" file of a download: created (or truncated) when made, written as the body arrives,
// and deleted when the download ends without having moved it into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_file_error("Could not create", path_, errno);
  }
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_file_error("Could not write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Flushes and closes the file, then renames it to `target`.
  void install(const fs::path& target) {
    if (::fsync(fd_) != 0) throw_file_error("Could not flush", path_, errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw_file_error("Could not close", path_, errno);
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) throw_file_error("Could not rename", path_, ec.value());
    done_ = true;
  }

  // Closes and deletes the file unless it was installed; errors are ignored. Only the first call
  // deletes: a later one must not take a file of the same name that another download made.
  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (std::exchange(done_, true)) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool done_ = false;  // installed or deleted
};

}  // namespace

boost::asio::awaitable<fs::path> ensure(ModelSpec spec, fs::path folder) {
  auto look = [&spec, &folder]() -> std::optional<fs::path> {
    if (auto path = installed(spec, folder)) return path;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_file_error("Could not create", folder, ec.value());
    return std::nullopt;
  };
  if (auto path = co_await zc_runtime::blocking(std::move(look))) co_return *path;

  if (!trusted_url(spec.url)) {
    try {
      throw zc_core::Error("the model address is neither https nor http to this machine");
    } catch (const zc_core::Error&) {
      std::throw_with_nested(zc_core::Error(kDownloadFailed));
    }
  }

  const fs::path target = folder / spec.file;
  auto open = [part = fs::path(target.string() + ".part")] {
    return std::make_shared<PartFile>(part);
  };
  std::shared_ptr<PartFile> file = co_await zc_runtime::blocking(std::move(open));
  auto sha = std::make_shared<Sha256>();

  zc_net::RequestOptions options;
  options.total_timeout = kDownloadLimit;
  options.max_body_bytes = spec.bytes;  // a longer body aborts with SizeLimit
  options.follow_redirects = true;      // to https addresses only
  options.raise_for_status = true;
  options.on_data = [file, sha](std::string_view chunk) {
    sha->update(chunk);
    file->write(chunk);
  };
  zc_net::Request request;
  request.url = spec.url;
  // Apart from the call: GCC 12 destroys the temporaries of a co_await's full expression twice.
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = zc_net::HttpClient::create(executor);
  // The ".part" goes as soon as the download fails, not when the client lets go of its copy.
  try {
    try {
      co_await client->send(std::move(request), std::move(options));
    } catch (const zc_net::HttpError& e) {
      if (e.kind() == zc_net::HttpErrorKind::SizeLimit) throw zc_core::Error(kTooLarge);
      std::throw_with_nested(zc_core::Error(kDownloadFailed));
    }
    const std::string digest = sha->hex_digest();
    if (digest != spec.sha256) {
      throw zc_core::Error("voice model download is corrupt (sha256 " + digest + ")");
    }
    auto install = [file, target] { file->install(target); };
    co_await zc_runtime::blocking(std::move(install));
  } catch (...) {
    file->discard();
    throw;
  }
  co_return target;
}

}  // namespace zc_speaker::model
