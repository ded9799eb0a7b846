/*
 * Provides a verified model file on disk and loads it. A cached file of the right size is hashed
 * first and loaded when its SHA-256 matches; otherwise, if allowed, the model is downloaded to a
 * temporary file beside the target, hashed as it arrives, checked for size and digest, and only
 * then renamed into place. Hashing of the cached file, folder set-up, the rename and the load run
 * through zc_runtime::blocking, while the chunks of the download are hashed and written in the
 * client's data callback.
 */
#include "zc_asr/whisper_model.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "zc_asr/whisper_asr.hpp"
#include "zc_core/ids.hpp"
#include "zc_net/http_client.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

#ifndef HARKWELL_WHISPER_MODEL_BASE_URL
// A build may define its own base. The default names a fixed revision, because sizes and digests
// in model_spec() fit only exactly those files.
#define HARKWELL_WHISPER_MODEL_BASE_URL \
  "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1"
#endif


// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr::whisper {

namespace fs = std::filesystem;
using zc_core::config::LocalAsrModel;

namespace {

// Also the answer for a cached file with a wrong digest when downloading is not allowed; that file
// then stays on disk.
constexpr const char* kMissing = "Local transcription model is missing or invalid";
constexpr const char* kDownloadFailed = "Local transcription model download failed";
// For content that is too long, too short or has the wrong digest, as opposed to a failed
// transfer.
constexpr const char* kVerification = "Local transcription model failed verification";

[[noreturn]] void throw_io(const std::string& what, const fs::path& path, int err) {
  throw zc_core::Error(what + " " + path.string() + ": " + std::generic_category().message(err));
}

// Byte 0xA7 gives "a7". The digits are lower case because the result is compared as text with the
// digests in model_spec().
std::string hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// A running SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw zc_core::Error("SHA-256 is unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1) throw zc_core::Error("SHA-256 update failed");
  }
  // Finalizing ends the computation, so call this once, after the last update().
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1) throw zc_core::Error("SHA-256 failed");
    return hex(digest, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The temporary file being written; closed on destruction.
class PartFile {
 public:
  explicit PartFile(const fs::path& path) : path_(path) {
    // O_EXCL makes an existing path an error instead of writing into a file that something else
    // may be using.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_io("Could not create", path, errno);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write_all(std::string_view bytes) {
    // write() may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with
    // the other 6. An interrupted call wrote nothing and is repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_io("Could not write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Flushes to stable storage and closes, so a rename afterwards never exposes a short file.
  void finish() {
    if (::fsync(fd_) != 0) throw_io("Could not flush", path_, errno);
    // The member is cleared before closing, so that when close() fails and throws, the destructor
    // does not close the same number again; by then it could belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_io("Could not close", path_, errno);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::shared_ptr<spdlog::logger> log() { return zc_runtime::logger("zc_asr"); }

// The arguments are taken by value since they move into the closure, which runs on another thread.
Task<std::shared_ptr<WhisperAsr>> load_on_pool(ModelSpec spec, fs::path file,
                                              zc_core::config::WhisperConfig config) {
  // Named: GCC 12 destroys lambda temporaries of a co_await expression twice.
  auto load = [spec = std::move(spec), file = std::move(file), config] {
    return WhisperAsr::load(spec, file, config);
  };
  co_return co_await zc_runtime::blocking(std::move(load));
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A cheap test of type and exact size that does not read the content; prepare_from_repository()
// still checks the digest. Any file system error counts as not cached.
bool ModelSpec::cached(const fs::path& folder) const {
  std::error_code ec;
  const fs::path path = folder / file;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto n = fs::file_size(path, ec);
  return !ec && n == size;
}

// The specs are static, so the returned reference stays valid. The size serves both as the cache
// test and as the limit of the download.
const ModelSpec& model_spec(LocalAsrModel model) {
  static const ModelSpec kTiny{"Whisper Tiny Q5", "ggml-tiny-q5_1.bin",
                               "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7",
                               32'152'673};
  static const ModelSpec kBase{"Whisper Base Q5", "ggml-base-q5_1.bin",
                               "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898",
                               59'707'625};
  static const ModelSpec kSmall{"Whisper Small Q5", "ggml-small-q5_1.bin",
                                "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
                                190'085'487};
  switch (model) {
    case LocalAsrModel::kTiny:
      return kTiny;
    case LocalAsrModel::kSmall:
      return kSmall;
    case LocalAsrModel::kBase:
      break;
  }
  // Reached for kBase and for a value outside the enumeration.
  return kBase;
}

std::string_view model_repository() { return HARKWELL_WHISPER_MODEL_BASE_URL; }

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw zc_core::Error("Could not open " + path.string());
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    // The last read usually comes up short and sets the fail bit, yet its bytes count, so they are
    // hashed before the loop tests the stream again. A file of 2.5 MiB takes reads of 1, 1 and 0.5
    // MiB.
    if (n > 0) sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  // Reaching the end sets the eof and fail bits too; only the bad bit tells a real read error.
  if (in.bad()) throw zc_core::Error("Could not read " + path.string());
  return sha.hex_digest();
}

// After a successful rename nothing is left under this path, and removing a missing file is not an
// error. Failures are ignored because a destructor must not throw.
PartialDownload::~PartialDownload() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Task<std::shared_ptr<WhisperAsr>> prepare_with_config(const ModelSpec& spec, fs::path folder,
                                                      zc_core::config::WhisperConfig config,
                                                      bool allow_download, ProgressFn progress) {
  std::string repository(model_repository());
  co_return co_await prepare_from_repository(std::move(repository), spec, std::move(folder),
                                             config, allow_download, std::move(progress));
}

Task<std::shared_ptr<WhisperAsr>> prepare_from_repository(std::string repository,
                                                          const ModelSpec& spec_ref,
                                                          fs::path folder,
                                                          zc_core::config::WhisperConfig config,
                                                          bool allow_download,
                                                          ProgressFn progress) {
  const ModelSpec spec = spec_ref;  // the caller's spec need not outlive the first suspension
  const fs::path target = folder / spec.file;
  auto report = [&progress](std::uint64_t n) {
    if (progress) progress(n);
  };

  bool wrong_digest = false;
  if (spec.cached(folder)) {
    // A read error counts like a wrong file, except that the file is not removed for it.
    auto hash = [target]() -> std::optional<std::string> {
      try {
        return sha256_file(target);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const auto digest = co_await zc_runtime::blocking(std::move(hash));
    if (digest && *digest == spec.sha256) {
      // Reports the full size so that progress is complete even without a download.
      report(spec.size);
      co_return co_await load_on_pool(spec, target, config);
    }
    // Set only when the file was read and its digest differs; an unreadable file gives no digest.
    wrong_digest = digest.has_value();
    log()->warn("local model {} failed verification", spec.file);
  }
  if (!allow_download) throw zc_core::Error(kMissing);

  // Lies in the target's folder so that the rename stays within one file system. PartFile refuses
  // an existing path, so each attempt needs a name of its own.
  const fs::path part_path = folder / (spec.file + "." + zc_core::new_id() + ".part");
  // Setting up touches the disk; keep it off the runtime threads.
  auto set_up = [&] {
    fs::create_directories(folder);
    if (wrong_digest) {
      // A file that failed its digest must never be loaded, not even after a failed download.
      std::error_code ec;
      fs::remove(target, ec);
      if (ec) throw zc_core::Error("Could not remove " + target.string() + ": " + ec.message());
    }
  };
  co_await zc_runtime::blocking(std::move(set_up));
  // Declared before the file and thus destroyed after it: on a throw from any later step the
  // descriptor is closed first, then the path removed.
  PartialDownload guard(part_path);
  auto file = std::make_shared<PartFile>(part_path);
  auto sha = std::make_shared<Sha256>();
  std::uint64_t received = 0;

  zc_net::RequestOptions options;
  options.connect_timeout = std::chrono::seconds(config.download_connect_secs);
  options.read_timeout = std::chrono::seconds(config.download_read_secs);
  options.total_timeout = std::chrono::seconds(config.download_timeout_secs);
  options.follow_redirects = true;  // the client follows HTTPS targets only
  options.raise_for_status = true;
  // Not a byte more than the model: a longer body is cut off at once, and an error body is
  // bounded by the client anyway.
  options.max_body_bytes = spec.size;
  // The file and hash are shared with the callback, but the counter, spec and progress are
  // references into this coroutine's frame, so it may run only while send() is awaited.
  options.on_data = [&, file, sha](std::string_view chunk) {
    received += chunk.size();
    // Tested before hashing and writing, so the temporary file never exceeds the model's size.
    // With 32,150,000 bytes of the tiny model received, a chunk of 4,096 makes 32,154,096, more
    // than 32,152,673, and is refused unwritten.
    if (received > spec.size) throw zc_core::Error(kVerification);
    sha->update(chunk.data(), chunk.size());
    file->write_all(chunk);
    report(received);
  };

  const std::string url = trim_trailing_slashes(std::move(repository)) + "/" + spec.file +
                          "?download=true";
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = zc_net::HttpClient::create(executor);
  try {
    zc_net::Request request;
    request.url = url;
    co_await client->send(std::move(request), std::move(options));
  } catch (const zc_net::HttpError& e) {
    // A body over the limit means a wrong file, not a broken connection.
    if (e.kind() == zc_net::HttpErrorKind::SizeLimit) throw zc_core::Error(kVerification);
    std::throw_with_nested(zc_core::Error(kDownloadFailed));
  }
  // A body that ended early passes the limit above and is caught here. The size is compared first,
  // so the digest is finalized only for a complete body.
  if (received != spec.size || sha->hex_digest() != spec.sha256)
    throw zc_core::Error(kVerification);

  // The closure may hold references because this coroutine stays suspended until it has run. The
  // rename replaces an old target in one step, so other readers see either the old file or the
  // complete new one.
  auto install = [&] {
    file->finish();
    std::error_code ec;
    fs::rename(part_path, target, ec);
    if (ec) throw zc_core::Error("Could not rename " + part_path.string() + ": " + ec.message());
  };
  co_await zc_runtime::blocking(std::move(install));
  report(spec.size);
  co_return co_await load_on_pool(spec, target, config);
}

}  // namespace zc_asr::whisper
