// Loading the speaker models in the background: the default embedding model from the
// application's folder or the data folder (downloaded when missing, and once more when the copy
// in the data folder is damaged), then the first segmentation model whose digest matches.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "speaker_support.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/task.hpp"
#include "zc_speaker/onnx_embedder.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace fs = std::filesystem;
namespace model = zc_speaker::model;

namespace {

// What OnnxEmbedder::load says of a file whose digest differs.
constexpr std::string_view kChecksumMismatch = "Voice model checksum did not match";

struct LoadedModels {
  std::shared_ptr<zc_speaker::Embedder> embedder;
  std::shared_ptr<zc_speaker::segment::Segmenter> segmenter;
};

// The first candidate that is a regular file with the digest expected for its name, loaded; a
// candidate whose digest cannot be read or differs is passed over. A chosen file that fails to
// load gives no segmenter (the later candidates are not tried).
std::shared_ptr<zc_speaker::segment::Segmenter> find_segmenter(
    const std::vector<fs::path>& folders, std::span<const model::SegmentationFile> files) {
  for (const auto& folder : folders) {
    for (const auto& file : files) {
      const fs::path path = folder / file.file;
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      std::string digest;
      try {
        digest = model::sha256_file(path);
      } catch (const std::exception&) {
        continue;
      }
      if (file.sha256.empty() || digest != file.sha256) continue;
      try {
        return zc_speaker::segment::Segmenter::load(path);
      } catch (const std::exception& e) {
        speakers::log()->warn("Could not load speaker segmentation error={}", e.what());
        return nullptr;
      }
    }
  }
  return nullptr;
}

LoadedModels load_models(const model::ModelSpec& spec, const fs::path& path,
                         const std::vector<fs::path>& segment_folders,
                         std::span<const model::SegmentationFile> segment_files) {
  LoadedModels out;
  out.embedder = model::OnnxEmbedder::load(spec, path);
  out.segmenter = find_segmenter(segment_folders, segment_files);
  return out;
}

boost::asio::awaitable<void> prepare(std::weak_ptr<Engine> weak, fs::path models_dir,
                                     std::optional<fs::path> resource_dir) {
  auto engine = weak.lock();
  if (!engine) co_return;
  const model::ModelSpec spec = speakers::default_voice_model(*engine);
  const auto segment_files = engine->options().segmentation_files.value_or(
      std::array<model::SegmentationFile, 2>{model::SEGMENTATION_FILES[0],
                                             model::SEGMENTATION_FILES[1]});
  std::vector<fs::path> segment_folders;
  if (resource_dir) segment_folders.push_back(*resource_dir);
  segment_folders.push_back(models_dir);

  try {
    std::optional<fs::path> path;
    if (resource_dir) path = model::installed(spec, *resource_dir);
    const bool in_data_folder = !path;
    if (!path) path = co_await model::ensure(spec, models_dir);
    engine->set_voice_status("loading", std::nullopt);

    auto load = [&] { return load_models(spec, *path, segment_folders, segment_files); };
    LoadedModels loaded;
    bool damaged = false;
    try {
      loaded = co_await zc_runtime::blocking(load);
    } catch (const zc_core::Error& e) {
      // A damaged copy of the right size in the data folder would otherwise be found again by
      // every later preparation and never replaced. The application's own files stay untouched.
      if (!in_data_folder || std::string_view(e.what()) != kChecksumMismatch) throw;
      damaged = true;
    }
    if (damaged) {
      speakers::log()->warn("Downloading the damaged voice model again path={}", path->string());
      auto remove = [p = *path] {
        std::error_code ec;
        fs::remove(p, ec);
      };
      co_await zc_runtime::blocking(remove);
      engine->set_voice_status("downloading", std::nullopt);
      path = co_await model::ensure(spec, models_dir);
      engine->set_voice_status("loading", std::nullopt);
      loaded = co_await zc_runtime::blocking(load);
    }

    speakers::log()->info("voice model ready model={} segmenter={}", spec.id,
                          loaded.segmenter != nullptr);
    {
      std::unique_lock lock(engine->voice_state().segmenter_mu);
      engine->voice_state().voice_segmenter = std::move(loaded.segmenter);
    }
    engine->set_embedder(std::move(loaded.embedder));
  } catch (const std::exception& e) {
    speakers::log()->warn("voice model unavailable error={}", e.what());
    engine->set_voice_status("failed", e.what());
  }
}

}  // namespace

void Engine::prepare_voice_model_from(std::optional<fs::path> resource_dir) {
  {
    std::lock_guard lock(voices_.resource_mu);
    voices_.resource_voice_dir = std::move(resource_dir);
  }
  prepare_voice_model();
}

void Engine::prepare_voice_model() {
  if (!config().voiceprints.enabled) return;
  {
    std::shared_lock lock(voices_.embedder_mu);
    if (voices_.voice_embedder) return;
  }
  {
    // Testing and setting in one critical section keeps preparations to one at a time.
    std::lock_guard lock(voices_.status_mu);
    const auto& status = voices_.voice_status;
    if (status && (status->first == "loading" || status->first == "downloading")) return;
    voices_.voice_status.emplace("downloading", std::nullopt);
  }
  std::optional<fs::path> resource_dir;
  {
    std::lock_guard lock(voices_.resource_mu);
    resource_dir = voices_.resource_voice_dir;
  }
  zc_runtime::spawn(executor_, prepare(weak_from_this(), data_dir_ / "models",
                                       std::move(resource_dir)));
}

}  // namespace zc_engine
