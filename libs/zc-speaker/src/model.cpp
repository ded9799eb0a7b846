/*
 * Identifies model files by name, digest and, for the voice model, size, and decides whether a
 * download is needed and from where it may come. The download coroutine asks installed() first and
 * judges the address with trusted_url() when that yields nothing. Presence is decided by size
 * alone; the digest is compared after a download and again when the embedder loads the file.
 */
#include "zc_speaker/model.hpp"

#include <curl/curl.h>

#include <memory>
#include <system_error>

#include "sha256.hpp"

#ifndef HARKWELL_VOICE_MODEL_URL
#define HARKWELL_VOICE_MODEL_URL ""
#endif
#ifndef HARKWELL_VOICE_MODEL_SHA256
#define HARKWELL_VOICE_MODEL_SHA256 ""
#endif
#ifndef HARKWELL_SEGMENTATION_INT8_SHA256
#define HARKWELL_SEGMENTATION_INT8_SHA256 ""
#endif
#ifndef HARKWELL_SEGMENTATION_SHA256
#define HARKWELL_SEGMENTATION_SHA256 ""
#endif

namespace zc_speaker::model {

namespace fs = std::filesystem;

// The last value is the exact length in bytes: installed() demands it and the download uses it as
// its body limit, so it must change together with the file.
const ModelSpec DEFAULT_MODEL{
    "campplus-zh-en-advanced",
    "3dspeaker_campplus_sv_zh_en_16k_advanced.onnx",
    HARKWELL_VOICE_MODEL_URL,
    HARKWELL_VOICE_MODEL_SHA256,
    28281165,
};

const SegmentationFile SEGMENTATION_FILES[2] = {
    {"segmentation-3.0.int8.onnx", HARKWELL_SEGMENTATION_INT8_SHA256},
    {"segmentation-3.0.onnx", HARKWELL_SEGMENTATION_SHA256},
};

std::string sha256_file(const fs::path& path) {
  Sha256 sha;
  read_pieces(path, [&sha](std::string_view piece) { sha.update(piece); });
  return sha.hex_digest();
}

// A missing or unreadable file sets ec and counts as not installed instead of throwing. So does a
// partial one: 28281164 bytes is one short of the default model.
std::optional<fs::path> installed(const ModelSpec& spec, const fs::path& folder) {
  fs::path path = folder / spec.file;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size != spec.bytes) return std::nullopt;
  return path;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed address, lower-cased; nothing when it is absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  // curl allocated the string, so it is copied first and then released with curl's own function.
  curl_free(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool trusted_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Parsed as the transfer will parse it, so the host judged is the host reached.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD)) return false;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const auto host = url_part(u.get(), CURLUPART_HOST);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace zc_speaker::model
