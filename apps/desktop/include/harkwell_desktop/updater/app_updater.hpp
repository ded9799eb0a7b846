#pragma once
// AppUpdater: the application's own updates. A background task looks for a newer signed release
// 10 s after start and then 21,600 s after the end of each check, downloads and verifies it, and
// publishes its state as the UI event "app-update"; installing is the user's request and happens
// only while nothing records (the engine's recording gate, held until the new program runs).
// One per process, shared; every operation is safe from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_runtime/semaphore.hpp"

namespace zc_net {
class HttpClient;
}
namespace zc_engine {
class Engine;
}

namespace harkwell_desktop::updater {

// Why the last installation attempt did not go ahead.
enum class InstallProblem : std::uint8_t { Recording, Check, Install };

struct UpdateStatus {
  enum class Phase { Disabled, Idle, Checking, Current, Downloading, Ready, Installing, Failed };
  Phase phase = Phase::Disabled;
  std::string version;                    // Downloading, Ready, Installing
  std::optional<InstallProblem> problem;  // Ready
  std::string detail;                     // Disabled: why; Failed: the error (may be empty)

  // {"phase": ...} with "version" and, when ready, "problem" (null when none) after it; a
  // disabled phase with its "reason" and a failed one with its "error" when there is one.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// A release the manifest offers.
struct Offer {
  std::string version;
  std::string url;
  std::string signature;  // Base64 Ed25519 over the package's bytes
};

// A release downloaded and verified, waiting to be installed.
struct Prepared {
  Offer offer;
  std::string package;  // the .tar.gz bytes
};

struct StateData {
  UpdateStatus status;
  std::shared_ptr<const Prepared> prepared;
};

// Where updates come from; updates are disabled without one.
struct UpdateConfig {
  std::string manifest_url;  // https: {"version", "url", "signature"}
  std::string public_key;    // Base64 Ed25519
  std::string current_version;
  // Harkwell's own installation (install_folder.hpp), replaced whole; "<dir>/bin/harkwell-desktop"
  // runs next.
  std::filesystem::path install_dir;
};

// The update configuration of a program, or why updates are off.
struct UpdateSetup {
  std::optional<UpdateConfig> config;
  std::string disabled_reason;  // when there is no configuration

  // The build's settings with the installation of the program at `program`, when the build has
  // settings and own_install_folder accepts the installation (with `data_dir`).
  static UpdateSetup for_program(std::string manifest_url, std::string public_key,
                                 std::string current_version,
                                 const std::filesystem::path& program,
                                 const std::filesystem::path& data_dir);
  // for_program with this build's settings and the running executable.
  static UpdateSetup from_build(const std::filesystem::path& data_dir);
};

// What the program fixes and tests shorten or replace; never reachable from the user interface.
struct UpdaterOptions {
  std::optional<UpdateConfig> config;
  std::string disabled_reason;  // shown while there is no config
  // Lets the manifest and the package come over plain http from a loopback address. Tests only:
  // the program always asks for https.
  bool allow_loopback_http = false;
  std::string ca_file;  // certificates to trust instead of the system's
  std::chrono::milliseconds first_check{std::chrono::seconds(10)};
  std::chrono::milliseconds period{std::chrono::seconds(21600)};
  std::chrono::milliseconds lookup_timeout{std::chrono::seconds(300)};
  // Emits a UI event to every window; called under the state mutex, in publishing order.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // The engine's recording gate: a holder of it while nothing records, else null.
  std::function<std::shared_ptr<void>()> reserve;
  // Starts the installed program in place of this one: either never returns (execs), or hands
  // the restart over to the program's quit path and returns (the updater then stays
  // "installing" until the process ends). Throws when it cannot.
  std::function<void(const std::filesystem::path& program)> restart;
};

// The reservation of `engine`'s recording gate, for UpdaterOptions::reserve.
std::function<std::shared_ptr<void>()> engine_gate(std::weak_ptr<zc_engine::Engine> engine);
// Replaces the process with `program`, keeping this process's arguments (execv).
void exec_program(const std::filesystem::path& program);

class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
 public:
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;
  ~AppUpdater();

  UpdateStatus status() const;
  // Stores `status` and emits "app-update" with it, under the mutex.
  void publish(UpdateStatus status);
  // One check: fetch, compare, download and verify. Returns at once when a check or an
  // installation runs, or while disabled or ready. Never throws; the outcome is published.
  boost::asio::awaitable<void> check();
  // The release offered now (none when it is not newer than this one). Throws on any failure,
  // an address that is not https included (nothing is asked then).
  boost::asio::awaitable<std::optional<Offer>> lookup();
  // The installation: on success the new program runs in place of this one. Never throws; the
  // outcome is published.
  boost::asio::awaitable<void> install();
  // Puts `prepared` in the state as a download would (with no event); tests use it to offer a
  // package whose bytes no longer match their signature.
  void set_prepared(std::shared_ptr<const Prepared> prepared);

 private:
  friend std::shared_ptr<AppUpdater> start(boost::asio::any_io_executor, UpdaterOptions);
  AppUpdater(boost::asio::any_io_executor executor, UpdaterOptions options);
  // On the blocking pool: the result, or nothing once the new program has been started.
  std::optional<InstallProblem> install_step(std::shared_ptr<const Prepared> prepared);

  boost::asio::any_io_executor executor_;
  UpdaterOptions options_;
  std::shared_ptr<zc_net::HttpClient> http_;
  mutable std::mutex mu_;
  StateData state_;
  zc_runtime::Semaphore permit_{1};
};

// Makes the updater (Idle when configured, else Disabled), removes what the last update left
// beside the installation and starts the update task.
std::shared_ptr<AppUpdater> start(boost::asio::any_io_executor executor, UpdaterOptions options);

// The commands: "check_app_update" and "install_app_update" return null and report through the
// event; "app_update_status" answers the status JSON.
boost::asio::awaitable<void> check_app_update(std::shared_ptr<AppUpdater> updater);
boost::asio::awaitable<void> install_app_update(std::shared_ptr<AppUpdater> updater);
nlohmann::ordered_json app_update_status(const AppUpdater& updater);

}  // namespace harkwell_desktop::updater
