// Scheduling local-model preparation and the preparation task itself. The task holds the engine
// only weakly and acts on the shared state only while its generation is current: a superseded
// task may still finish a download or a load, but nothing of it reaches the state or the router.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/whisper_asr.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

using local_asr::Model;
using zc_asr::whisper::ModelSpec;
using zc_asr::whisper::WhisperAsr;
using Adapter = std::shared_ptr<WhisperAsr>;

struct LocalAsrTask {
  std::weak_ptr<Engine> engine;
  std::string repository;
  std::filesystem::path folder;
  zc_core::config::WhisperConfig whisper;
  std::uint64_t generation = 0;
  Model model = Model::kBase;
  ModelSpec spec;
  // A model that was ready before, served while `model` is prepared.
  std::optional<std::pair<Model, ModelSpec>> fallback;
  // A cancelled task may still be writing its download into the data folder.
  EndGuard end_guard;

  static boost::asio::awaitable<void> run(LocalAsrTask task);

  zc_asr::Task<Adapter> prepare(const ModelSpec& which, bool allow_download,
                        zc_asr::whisper::ProgressFn progress) const {
    return zc_asr::whisper::prepare_from_repository(repository, which, folder, whisper,
                                                    allow_download, std::move(progress));
  }
  void fallback_ready(const Adapter& adapter) const;
  void report(std::uint64_t received) const;
  void finish(Adapter adapter, std::string failure) const;
};

void Engine::schedule_local_asr(local_asr::LocalAsr& state,
                                const zc_core::config::LocalAsrConfig& section) {
  if (state.task) {
    state.task->cancel();
    state.task.reset();
  }
  ++state.generation;
  state.received = 0;
  state.error.reset();
  if (!section.enabled) {
    state.active.reset();
    asr_->set_local(nullptr);
    return;
  }
  const auto& table = local_models();
  const ModelSpec& spec = local_asr::spec_of(table, section.model);
  if (state.active == section.model) {
    state.received = spec.size;  // the loaded model stays
    return;
  }
  LocalAsrTask task{weak_from_this(),
                    options_.whisper_repository
                        ? *options_.whisper_repository
                        : std::string(zc_asr::whisper::model_repository()),
                    local_models_dir(),
                    section.whisper,
                    state.generation,
                    section.model,
                    spec,
                    std::nullopt,
                    end_guard_};
  if (section.installed_model && *section.installed_model != section.model && !state.active)
    task.fallback.emplace(*section.installed_model,
                          local_asr::spec_of(table, *section.installed_model));
  // The router keeps whatever local back end it has until the task replaces it.
  state.task = zc_runtime::spawn(executor_, LocalAsrTask::run(std::move(task)));
}

boost::asio::awaitable<void> LocalAsrTask::run(LocalAsrTask task) {
  if (task.fallback) {
    // Only what is already on disk: a fallback that fails to verify or load is skipped quietly.
    Adapter adapter;
    try {
      adapter = co_await task.prepare(task.fallback->second, false, {});
    } catch (const std::exception&) {
    }
    if (adapter) task.fallback_ready(adapter);
  }

  auto progress = [&task](std::uint64_t received) { task.report(received); };
  Adapter adapter;
  std::string failure;
  try {
    adapter = co_await task.prepare(task.spec, true, progress);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Saving the installed model writes the settings file: off the runtime's threads.
  auto finish = [&task, &adapter, &failure] { task.finish(std::move(adapter), std::move(failure)); };
  co_await zc_runtime::blocking(std::move(finish));
}

void LocalAsrTask::fallback_ready(const Adapter& adapter) const {
  const auto e = engine.lock();
  if (!e) return;
  std::lock_guard lock(e->local_asr_mu_);
  if (e->local_asr_.generation != generation) return;
  e->local_asr_.active = fallback->first;
  e->asr_->set_local(adapter);
  e->retry_wake_->notify_one();  // failed chunks can be transcribed now
}

void LocalAsrTask::report(std::uint64_t received) const {
  const auto e = engine.lock();
  if (!e) return;
  std::lock_guard lock(e->local_asr_mu_);
  if (e->local_asr_.generation == generation) e->local_asr_.received = received;
}

void LocalAsrTask::finish(Adapter adapter, std::string failure) const {
  const auto e = engine.lock();
  if (!e) return;
  std::lock_guard lock(e->local_asr_mu_);
  auto& state = e->local_asr_;
  if (state.generation != generation) return;
  state.task.reset();
  if (adapter) {
    try {
      const Model installed = model;
      e->update_config([installed](zc_core::config::Config& c) {
        c.local_asr.installed_model = installed;
      });
      e->asr_->set_local(adapter);
      state.active = model;
      e->retry_wake_->notify_one();  // failed chunks can be transcribed now
      return;
    } catch (const std::exception& error) {
      // Not recorded as installed: the loaded model is dropped, not served.
      failure = error.what();
    }
  }
  zc_runtime::logger("zc_engine::local_asr")
      ->warn("local ASR preparation failed model={} error={}", zc_core::config::to_string(model),
             failure);
  state.error = std::move(failure);
}

}  // namespace zc_engine
