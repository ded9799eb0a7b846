// The engine's construction and the small reads of its settings.
#include "zc_engine/engine.hpp"

#include <system_error>

#include "recovery.hpp"
#include "resume_processing.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_recorder/archive_files.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

namespace fs = std::filesystem;

std::shared_ptr<Engine> Engine::start_with_managed_account(boost::asio::any_io_executor executor,
                                                           const fs::path& data_dir,
                                                           zc_core::config::Config config,
                                                           std::optional<AccountAsr> account) {
  // The machine's seams: its capture layer (the engine's default) and its audio bridge, whose
  // guard program the desktop names once the engine runs.
  EngineOptions options;
  options.bridge = machine_bridge(std::nullopt);
  options.resume_on_start = false;  // the desktop resumes once its window listens
  return start_configured(std::move(executor), data_dir, std::move(config), nullptr, nullptr,
                          std::move(account), std::move(options));
}

std::shared_ptr<Engine> Engine::start_configured(boost::asio::any_io_executor executor,
                                                 const fs::path& data_dir,
                                                 zc_core::config::Config config,
                                                 zc_asr::AsrAdapterPtr asr_override,
                                                 std::shared_ptr<zc_insight::llm::Llm> llm_override,
                                                 std::optional<AccountAsr> account,
                                                 EngineOptions options) {
  config.validate();
  auto [end, end_guard] = detail::new_end();
  // Everyone shares the store through this pointer, whose last holder closes it and only then
  // lets go of its guard on the engine's end: the end comes after the store's files are written.
  auto opened = zc_store::Store::open((data_dir / "zc.db").string());
  zc_store::Store* raw = opened.get();
  std::shared_ptr<zc_store::Store> store(
      raw, [opened = std::move(opened), guard = end_guard](zc_store::Store*) mutable {
        opened.reset();
        guard.reset();
      });
  Recovered interrupted =
      recover_interrupted(*store, zc_core::config::StorageConfig::default_recordings_dir(data_dir),
                          options.archive_recovered);

  zc_asr::AsrAdapterPtr online;
  if (config.local_asr.online)
    online = asr_override ? std::move(asr_override) : asr_from(executor, config, account);
  auto router = zc_asr::routing::RoutingAsr::with_transport(std::move(online),
                                                            config.asr.transport);
  auto llm =
      llm_override ? std::move(llm_override) : llm_from(executor, config, account, options.llm);

  auto engine = std::make_shared<Engine>(Private{}, std::move(end), std::move(end_guard),
                                         executor, data_dir, std::move(store),
                                         std::move(config), std::move(router),
                                         std::move(account), std::move(llm), std::move(options));
  // A folder that cannot be made (a full disk) is the user's to mend: the engine starts, its status
  // says why, and recordings that would go there are refused with the same words.
  if (const auto problem = engine->make_default_recordings_dir())
    zc_runtime::logger("zc_engine")->warn("recordings folder unavailable error={}", *problem);
  retry::spawn_loop(engine, engine->retry_wake());
  engine->prepare_local_asr();
  zc_runtime::logger("zc_engine")
      ->info("engine started recovered={} dir={}", interrupted.ended.size(), data_dir.string());
  engine->to_resume_ = std::move(interrupted.resume);
  if (engine->options_.resume_on_start) engine->resume_interrupted();
  return engine;
}

void Engine::resume_interrupted() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(resume_mu_);
    ids.swap(to_resume_);
  }
  resume_processing(shared_from_this(), std::move(ids));
}

Engine::Engine(Private, std::shared_ptr<detail::EndState> end, EndGuard end_guard,
               boost::asio::any_io_executor executor, fs::path data_dir,
               std::shared_ptr<zc_store::Store> store, zc_core::config::Config config,
               std::shared_ptr<zc_asr::routing::RoutingAsr> asr, std::optional<AccountAsr> account,
               std::shared_ptr<zc_insight::llm::Llm> llm, EngineOptions options)
    : end_state_(std::move(end)),
      end_guard_(std::move(end_guard)),
      executor_(std::move(executor)),
      data_dir_(std::move(data_dir)),
      store_(std::move(store)),
      config_(std::move(config)),
      asr_(std::move(asr)),
      account_(std::move(account)),
      llm_(std::move(llm)),
      retry_wake_(std::make_shared<zc_runtime::Notify>()),
      capture_(options.capture ? options.capture : machine_capture()),
      free_space_(options.free_space ? options.free_space : FreeSpaceProbe(zc_recorder::free_bytes)),
      options_(std::move(options)) {
  // The engine holds no receiver: events sent before anyone subscribes are dropped.
  scheduler_ = zc_asr::Scheduler::create(executor_, asr_, config_.asr.concurrency);
}

Engine::~Engine() {
  // The last holder may be a task that ends on a runtime worker, where nothing may wait for the
  // dispatcher (it may need this very thread): there it is only told to end.
  if (zc_runtime::Runtime::current()) {
    scheduler_->request_stop();
  } else {
    scheduler_->stop();
  }
  retry_wake_->notify_waiters();  // the retry loop ends at once instead of at its next interval
}

zc_core::config::Config Engine::config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

std::shared_ptr<zc_insight::llm::Llm> Engine::llm() const {
  std::shared_lock lock(llm_mu_);
  return llm_;
}

zc_core::config::VadConfig Engine::vad_config() const {
  std::shared_lock lock(config_mu_);
  return config_.vad;
}

bool Engine::over_budget() const {
  double cap = 0;
  {
    std::shared_lock lock(config_mu_);
    cap = config_.daily_usd_cap;
  }
  if (!(cap > 0)) return false;
  double spent = 0;
  try {
    spent = store_->spent_today();
  } catch (const std::exception&) {
  }
  return spent >= cap;
}

fs::path Engine::default_recordings_dir() const {
  return zc_core::config::StorageConfig::default_recordings_dir(data_dir_);
}

}  // namespace zc_engine
