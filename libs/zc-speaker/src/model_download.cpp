// zc_speaker::model::ensure: the download of a model file that is not installed.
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
#include "zc_speaker/part_file.hpp"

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
