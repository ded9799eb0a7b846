// Staging the speaker-model update that ships in the application's model folder: the manifest and
// model are checked against each other, the model is copied into the update cache (once), and the
// update becomes the pending one.
#include <cerrno>
#include <fstream>
#include <system_error>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_speaker/model.hpp"
#include "zc_speaker/part_file.hpp"

namespace zc_engine {
namespace {

namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;

constexpr std::uintmax_t kMaxManifestBytes = 32768;
constexpr const char* kManifestFile = "mini.json";
constexpr const char* kModelFile = "campplus-mini.onnx";
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

[[noreturn]] void file_error(const char* what, const fs::path& path, const std::error_code& ec) {
  throw zc_core::Error(std::string("Could not ") + what + " " + path.string() + ": " +
                       ec.message());
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) file_error("read", path, ec);
  return size;
}

// The manifest's text, refused by its size before a byte is read; at most the limit is read
// even when the file grows meanwhile.
std::string read_manifest_file(const fs::path& path) {
  if (size_of(path) > kMaxManifestBytes) {
    throw zc_core::Error("Voice update manifest is too large");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) file_error("read", path, std::error_code(errno, std::generic_category()));
  std::string text(kMaxManifestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) file_error("read", path, std::error_code(errno, std::generic_category()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxManifestBytes) throw zc_core::Error("Voice update manifest is too large");
  return text;
}

// Copies `from` over `to` through a fresh temporary file beside it, flushed before the rename; the
// temporary file is removed when the copy fails (PartFile's destructor).
void copy_into_cache(const fs::path& from, const fs::path& temp, const fs::path& to) {
  zc_speaker::model::PartFile part(temp);
  std::ifstream in(from, std::ios::binary);
  if (!in) file_error("read", from, std::error_code(errno, std::generic_category()));
  std::string block(kCopyBlock, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) file_error("read", from, std::error_code(errno, std::generic_category()));
    part.write(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  part.install(to);
}

}  // namespace

void Engine::stage_bundled_voice_update(const fs::path& folder) {
  const fs::path manifest_path = folder / kManifestFile;
  std::error_code ec;
  if (!fs::is_regular_file(manifest_path, ec)) return;

  VoiceModelUpdate bundled = speakers::updates::read_manifest(read_manifest_file(manifest_path));
  bundled.validate();
  if (const auto applied = active_voice_update(); applied && applied->version >= bundled.version) {
    return;
  }

  const fs::path model_path = folder / kModelFile;
  if (size_of(model_path) != bundled.bytes ||
      zc_speaker::model::sha256_file(model_path) != bundled.sha256) {
    throw zc_core::Error("Bundled voice update checksum did not match");
  }

  const fs::path cache = bundled.cache_path(data_dir_);
  const bool cached =
      fs::is_regular_file(cache, ec) && zc_speaker::model::sha256_file(cache) == bundled.sha256;
  if (!cached) {
    fs::create_directories(cache.parent_path(), ec);
    if (ec) file_error("create", cache.parent_path(), ec);
    copy_into_cache(model_path, bundled.temp_path(data_dir_), cache);
  }
  voices_.pending_voice_update.set(std::move(bundled));
}

}  // namespace zc_engine
