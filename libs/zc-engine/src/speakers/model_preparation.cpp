// Loading the speaker models in the background: the applied model update from the update cache,
// else the default embedding model from the application's folder or the data folder (downloaded
// when missing, and once more when the copy in the data folder is damaged; restored with every
// voice sample computed again when the applied update cannot be loaded); then the update that
// ships with the application is staged, the first segmentation model whose digest matches is
// loaded, and the service is asked for a newer model.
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

// The applied update's model from the update cache; none when no update is applied. Throws the
// manifest's, the file's and the loader's errors.
std::shared_ptr<zc_speaker::Embedder> load_applied_update(Engine& engine) {
  const auto applied = engine.active_voice_update();
  if (!applied) return nullptr;
  return model::OnnxEmbedder::load_verified(applied->id, applied->sha256,
                                            applied->cache_path(engine.data_dir()));
}

// What follows the embedding model, on the blocking pool: the segmenter found; then, under
// voice_lock, the stored samples computed again when the default model replaces an update that
// could not be loaded, the application's update staged and both models published. Staging and
// publishing under one hold keep an update applied in between from being overwritten by the
// model prepared here. Throws the rebuild's error.
void settle_models(Engine& engine, std::shared_ptr<zc_speaker::Embedder> embedder, bool restore,
                   const std::optional<fs::path>& resource_dir,
                   const std::vector<fs::path>& segment_folders,
                   std::span<const model::SegmentationFile> segment_files) {
  auto segmenter = find_segmenter(segment_folders, segment_files);
  std::lock_guard lock(engine.voice_state().voice_lock);
  if (restore) engine.rebuild_voice_samples(*embedder, std::nullopt);
  if (resource_dir) {
    try {
      engine.stage_bundled_voice_update(*resource_dir);
    } catch (const std::exception& e) {
      speakers::log()->warn("Could not stage bundled voice model candidate error={}", e.what());
    }
  }
  speakers::log()->info("voice model ready model={} segmenter={}", embedder->model_id(),
                        segmenter != nullptr);
  {
    std::unique_lock segmenter_lock(engine.voice_state().segmenter_mu);
    engine.voice_state().voice_segmenter = std::move(segmenter);
  }
  engine.set_embedder(std::move(embedder));
}

// The default model from the application's folder, else from the data folder (downloaded when
// missing). A damaged copy of the right size in the data folder would otherwise be found again by
// every later preparation and never replaced, so it is fetched once more; the application's own
// files stay untouched.
boost::asio::awaitable<std::shared_ptr<zc_speaker::Embedder>> load_default_model(
    Engine& engine, const model::ModelSpec& spec, const fs::path& models_dir,
    const std::optional<fs::path>& resource_dir) {
  std::optional<fs::path> path;
  if (resource_dir) path = model::installed(spec, *resource_dir);
  const bool in_data_folder = !path;
  if (!path) path = co_await model::ensure(spec, models_dir);
  engine.set_voice_status("loading", std::nullopt);

  auto load = [&] {
    return std::shared_ptr<zc_speaker::Embedder>(model::OnnxEmbedder::load(spec, *path));
  };
  std::shared_ptr<zc_speaker::Embedder> embedder;
  try {
    embedder = co_await zc_runtime::blocking(load);
  } catch (const zc_core::Error& e) {
    if (!in_data_folder || std::string_view(e.what()) != kChecksumMismatch) throw;
  }
  if (embedder) co_return embedder;

  speakers::log()->warn("Downloading the damaged voice model again path={}", path->string());
  auto remove = [p = *path] {
    std::error_code ec;
    fs::remove(p, ec);
  };
  co_await zc_runtime::blocking(remove);
  engine.set_voice_status("downloading", std::nullopt);
  path = co_await model::ensure(spec, models_dir);
  engine.set_voice_status("loading", std::nullopt);
  co_return co_await zc_runtime::blocking(load);
}

boost::asio::awaitable<void> prepare_models(const std::shared_ptr<Engine>& engine,
                                            fs::path models_dir,
                                            std::optional<fs::path> resource_dir) {
  const model::ModelSpec spec = speakers::default_voice_model(*engine);
  const auto segment_files = engine->options().segmentation_files.value_or(
      std::array<model::SegmentationFile, 2>{model::SEGMENTATION_FILES[0],
                                             model::SEGMENTATION_FILES[1]});
  std::vector<fs::path> segment_folders;
  if (resource_dir) segment_folders.push_back(*resource_dir);
  segment_folders.push_back(models_dir);

  try {
    std::shared_ptr<zc_speaker::Embedder> embedder;
    bool restore = false;
    try {
      auto applied = [engine] { return load_applied_update(*engine); };
      embedder = co_await zc_runtime::blocking(applied);
    } catch (const std::exception& e) {
      speakers::log()->warn("Restoring the bundled voice model error={}", e.what());
      restore = true;
    }
    if (embedder) {
      engine->set_voice_status("loading", std::nullopt);
    } else {
      embedder = co_await load_default_model(*engine, spec, models_dir, resource_dir);
    }

    auto settle = [&] {
      settle_models(*engine, std::move(embedder), restore, resource_dir, segment_folders,
                    segment_files);
    };
    co_await zc_runtime::blocking(settle);
  } catch (const std::exception& e) {
    speakers::log()->warn("voice model unavailable error={}", e.what());
    engine->set_voice_status("failed", e.what());
    co_return;
  }

  try {
    co_await engine->check_voice_model_update();
  } catch (const std::exception& e) {
    speakers::log()->debug("No speaker model update available error={}", e.what());
  }
}

boost::asio::awaitable<void> prepare(std::weak_ptr<Engine> weak, fs::path models_dir,
                                     std::optional<fs::path> resource_dir) {
  auto engine = weak.lock();
  if (!engine) co_return;
  co_await prepare_models(engine, std::move(models_dir), std::move(resource_dir));
  // The engine may have been let go meanwhile; its last reference must not go on a runtime thread.
  auto release = [held = std::move(engine)]() mutable { held.reset(); };
  co_await zc_runtime::blocking(std::move(release));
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
