/*
 * Converts voice model manifests between JSON text and VoiceModelUpdate, checks their fields and
 * derives the cache and temporary paths from the digest. Reading and checking are separate steps:
 * read_manifest() only yields typed fields, so callers run validate() on the result before they
 * build a path or offer the update.
 */
#include <algorithm>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_engine/speakers/updates_version.hpp"
#include "zc_speaker/model.hpp"

namespace zc_engine::speakers::updates {
namespace {

bool id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Upper case is refused so that a digest has one spelling: it is compared as text and names the
// cache file.
bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

void VoiceModelUpdate::validate() const {
  if (version == 0 || id == kDefaultModelId || id.empty() || id.size() > 96 ||
      !std::all_of(id.begin(), id.end(), id_byte)) {
    throw zc_core::Error("Invalid voice model ID");
  }
  if (bytes == 0 || bytes > kMaxModelBytes) throw zc_core::Error("Invalid voice model size");
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), lower_hex)) {
    throw zc_core::Error("Invalid voice model checksum");
  }
  // An empty list passes: a model that is already cached or copied from the bundled folder needs
  // no mirror.
  if (mirrors.size() > kMaxMirrors ||
      !std::all_of(mirrors.begin(), mirrors.end(), [](const auto& m) { return trusted_url(m); })) {
    throw zc_core::Error("Invalid voice model mirrors");
  }
  // Equal versions pass; a malformed minimum_app_version throws from parse() instead.
  if (SemanticVersion::parse(minimum_app_version) > SemanticVersion::parse(kEngineVersion)) {
    throw zc_core::Error("Voice model requires a newer Harkwell version");
  }
}

// The digest names the file: validate() has made it 64 hexadecimal digits, so it cannot leave
// the cache folder.
std::filesystem::path VoiceModelUpdate::cache_path(const std::filesystem::path& data_dir) const {
  return data_dir / "models" / "voice" / (sha256 + ".onnx");
}

// Swaps .onnx for a new id and .part, so the file sits in the cache folder itself and the rename
// into place stays within one directory.
std::filesystem::path VoiceModelUpdate::temp_path(const std::filesystem::path& data_dir) const {
  return cache_path(data_dir).replace_extension(zc_core::new_id() + ".part");
}

VoiceModelUpdate read_manifest(std::string_view text) {
  const auto value = zc_core::json::parse(text, zc_core::json::RepeatedKeys::kKeepAll);
  // The record reader also takes an array of the fields; a manifest is only ever an object.
  if (!value.is_object()) {
    zc_core::json::fail(zc_core::json::kRoot, zc_core::json::invalid_type(value, "an object"));
  }
  return zc_core::json::from_value<VoiceModelUpdate>(value);
}

std::string write_manifest(const VoiceModelUpdate& update) {
  return zc_core::json::to_compact(update);
}

bool trusted_url(std::string_view url) {
  return zc_speaker::model::trusted_url(url);
}

}  // namespace zc_engine::speakers::updates
