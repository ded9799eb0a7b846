#pragma once
// Speaker model files: what a downloadable model is (ModelSpec), the default model, checking a
// file's digest, finding an installed copy and getting one (ensure). Plain values and free
// functions, safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zc_speaker::model {

// A downloadable model file, fixed at build time.
struct ModelSpec {
  std::string id;      // model id its embeddings are stored under
  std::string file;    // file name in a models folder
  std::string url;     // download address
  std::string sha256;  // 64 lower-case hexadecimal digits of the whole file
  std::uint64_t bytes = 0;

  bool operator==(const ModelSpec&) const = default;
};

// The default speaker-embedding model. Its address and digest are build settings
// (HARKWELL_VOICE_MODEL_URL, HARKWELL_VOICE_MODEL_SHA256); empty ones make every download and
// every load of it fail.
extern const ModelSpec DEFAULT_MODEL;

// A segmentation model file and its expected digest (a build setting; empty matches nothing).
struct SegmentationFile {
  std::string file;
  std::string sha256;
};
// The segmentation model files in the order they are preferred: the int8 one first.
extern const SegmentationFile SEGMENTATION_FILES[2];

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal digits. Blocking. Throws
// zc_core::Error with the I/O error ("<path>: No such file or directory").
std::string sha256_file(const std::filesystem::path& path);

// folder/spec.file when its size is exactly spec.bytes; nothing when it is missing, unreadable or
// of another size. Only the size is compared; the digest is checked when the model is loaded.
std::optional<std::filesystem::path> installed(const ModelSpec& spec,
                                               const std::filesystem::path& folder);

// Whether a model may be downloaded from `url`: an absolute https:// address, or http:// to
// exactly 127.0.0.1, localhost or [::1] (any port); never one carrying a user name or password.
bool trusted_url(std::string_view url);

// The path of spec.file in `folder`, downloading it first when installed() finds no copy. The
// download goes to "<file>.part" in the folder (created with its parents), is hashed while it
// streams, must finish within 600 s, and is renamed into place only when its digest matches; a
// failed download leaves no ".part" behind. Throws zc_core::Error:
//   "voice model download" (untrusted address, connection, HTTP status or body read; the cause
//     nested beneath it),
//   "voice model download is larger than expected" (more than spec.bytes),
//   "voice model download is corrupt (sha256 <digest>)" (the digest differs),
//   and file-system errors as they are.
// Must run on an Asio executor (a task of the runtime); the file work is done on the blocking pool
// except the writes of the arriving body.
boost::asio::awaitable<std::filesystem::path> ensure(ModelSpec spec, std::filesystem::path folder);

}  // namespace zc_speaker::model
