#pragma once
// The downloadable local whisper models: which files exist, whether one is present, and getting
// one ready (verify, download from the model repository, load). Free functions and plain values;
// safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/service.hpp"

namespace zc_asr::whisper {

class WhisperAsr;

// One downloadable model file, verified by exact size and SHA-256.
struct ModelSpec {
  std::string label;   // display name
  std::string file;    // file name in the models folder
  std::string sha256;  // 64 lower-case hexadecimal digits of the whole file
  std::uint64_t size = 0;

  // True when folder/file is (after following links) a regular file of exactly `size` bytes.
  // Never throws; any error gives false. Does not read the content.
  bool cached(const std::filesystem::path& folder) const;
};

// The model file, size and digest that the settings value selects.
const ModelSpec& model_spec(zc_core::config::LocalAsrModel model);

// The repository the models are downloaded from (a build setting); GET {repository}/{file}
// ?download=true fetches a file.
std::string_view model_repository();

// The lower-case hexadecimal SHA-256 of a whole file, read in a stream. Blocking; throws
// zc_core::Error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// Owns a download's temporary file: destroying the guard deletes it, ignoring errors (after the
// file was renamed into place there is nothing left to delete). Move-only.
class PartialDownload {
 public:
  explicit PartialDownload(std::filesystem::path path) : path_(std::move(path)) {}
  PartialDownload(PartialDownload&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PartialDownload& operator=(PartialDownload&&) = delete;
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Receives the number of bytes received so far. During a download it runs on the HTTP client's
// strand, so it must be quick and must not throw.
using ProgressFn = std::function<void(std::uint64_t received)>;

// Gets the model ready and loads it. A present file is verified by its digest first; a missing or
// invalid one is downloaded (when `allow_download`) into a temporary file, hashed while it
// streams, checked for exact size and digest and renamed into place. A present file with the
// right size but a wrong digest is never used: it is removed before the new download (or, without
// downloading, reported as missing). Throws zc_core::Error:
//   "Local transcription model is missing or invalid" (nothing valid, no download allowed),
//   "Local transcription model download failed" (connect, status, body read; cause nested),
//   "Local transcription model failed verification" (too many bytes, wrong size or digest),
//   file-system errors as they are, and the errors of WhisperAsr::load.
// A failed or abandoned preparation leaves no temporary file behind. Redirects are followed to
// HTTPS addresses only.
Task<std::shared_ptr<WhisperAsr>> prepare_with_config(const ModelSpec& spec,
                                                      std::filesystem::path folder,
                                                      zc_core::config::WhisperConfig config,
                                                      bool allow_download, ProgressFn progress);

// The same against another repository address (a mirror, or a loopback peer in tests).
Task<std::shared_ptr<WhisperAsr>> prepare_from_repository(std::string repository,
                                                          const ModelSpec& spec,
                                                          std::filesystem::path folder,
                                                          zc_core::config::WhisperConfig config,
                                                          bool allow_download,
                                                          ProgressFn progress);

}  // namespace zc_asr::whisper
