/*
 * Finds, downloads, verifies and installs new versions of the program. start() spawns a loop that
 * calls check(), which reads the manifest through lookup(), fetches the package and keeps it as
 * the prepared one once signature and version match. install() asks the manifest again, then lets
 * install_step() verify the bytes a second time, swap the folder and restart into the new program.
 * Both take the same permit, so neither begins while the other holds it. The mutex guards the
 * status and the prepared package; publish() stores a status and emits it as an event.
 */
#include "harkwell_desktop/updater/app_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "../telemetry/log.hpp"
#include "build_config.hpp"
#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/updater/install_folder.hpp"
#include "harkwell_desktop/updater/package.hpp"
#include "harkwell_desktop/updater/version.hpp"
#include "zc_engine/engine.hpp"
#include "zc_net/http_client.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::updater {

namespace fs = std::filesystem;

namespace {

// 512 MiB (536,870,912 bytes), the largest package body that check() accepts.
constexpr std::uint64_t kMaxPackage = std::uint64_t{512} << 20;

// These words are the "phase" values in the JSON, so whoever reads the events depends on them.
// With no default label, compilers can warn about a phase that has no name yet.
const char* phase_name(UpdateStatus::Phase p) {
  switch (p) {
    case UpdateStatus::Phase::Disabled:
      return "disabled";
    case UpdateStatus::Phase::Idle:
      return "idle";
    case UpdateStatus::Phase::Checking:
      return "checking";
    case UpdateStatus::Phase::Current:
      return "current";
    case UpdateStatus::Phase::Downloading:
      return "downloading";
    case UpdateStatus::Phase::Ready:
      return "ready";
    case UpdateStatus::Phase::Installing:
      return "installing";
    case UpdateStatus::Phase::Failed:
      return "failed";
  }
  return "failed";
}

const char* problem_name(InstallProblem p) {
  switch (p) {
    case InstallProblem::Recording:
      return "recording";
    case InstallProblem::Check:
      return "check";
    case InstallProblem::Install:
      return "install";
  }
  return "install";
}

UpdateStatus with(UpdateStatus::Phase phase, std::string version = {},
                  std::optional<InstallProblem> problem = std::nullopt) {
  return UpdateStatus{phase, std::move(version), problem, {}};
}

UpdateStatus failed(std::string error) {
  return UpdateStatus{UpdateStatus::Phase::Failed, {}, std::nullopt, std::move(error)};
}

// Updates come over https only: whoever can change the manifest in transit picks what is
// offered. Plain http from a loopback address only when the tests allow it.
void require_https(const std::string& url, bool allow_loopback_http, const char* what) {
  if (url.rfind("https://", 0) == 0) return;
  if (allow_loopback_http && url.rfind("http://", 0) == 0) {
    const std::string rest = url.substr(7);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // An IPv6 literal contains colons itself, so it is tested before the cut below, which would
    // leave just "[" of it.
    if (host.rfind("[::1]", 0) == 0) return;
    host = host.substr(0, host.find(':'));
    if (host == "127.0.0.1" || host == "localhost") return;
  }
  throw zc_core::Error(std::string(what) + " is not https");
}

// The version inside the package (covered by its signature) must be the one offered and newer
// than this program: a manifest cannot bring back an older signed release under a new number.
void check_package_version(std::string_view package, const std::string& offered,
                           const std::string& current) {
  const std::string inside = package_version(package);
  const auto in = Version::parse(inside);
  const auto off = Version::parse(offered);
  // With 2.1.0 offered and 2.0.0 inside, the comparison is not 0 and the package is refused. A
  // version that does not parse on either side is refused as well.
  if (!in || !off || in->compare(*off) != 0)
    throw zc_core::Error("the update package is version " + inside + ", not " + offered +
                         " as offered");
  // Equal counts as not newer: 2.1.0 inside is refused when 2.1.0 is running.
  const auto cur = Version::parse(current);
  if (cur && in->compare(*cur) <= 0)
    throw zc_core::Error("the update package's version " + inside +
                         " is not newer than this one (" + current + ")");
}

// Reservations that must outlive their installation: the new program replaces this process.
std::mutex g_kept_mu;
// Guarded by g_kept_mu. An entry holds one reference to a reservation; install_step() adds it
// before the restart and takes it out again if the restart throws.
std::vector<std::shared_ptr<void>> g_kept;

// Holds the updater weakly, so that the loop does not keep it alive. Once the last owner is gone,
// the loop ends at its next wake-up.
boost::asio::awaitable<void> check_loop(std::weak_ptr<AppUpdater> weak,
                                        std::chrono::milliseconds first,
                                        std::chrono::milliseconds period) {
  co_await zc_runtime::sleep(first);
  for (;;) {
    {
      // The strong reference lasts for this block alone: the updater cannot vanish during a check,
      // but can be destroyed during the sleep.
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->check();
    }
    co_await zc_runtime::sleep(period);  // from the end of the check
  }
}

}  // namespace

// One detail text serves two phases, as "reason" when disabled and as "error" when failed, and is
// left out when empty. "problem" is present whenever the phase is ready, as null if nothing went
// wrong: {"phase":"ready","version":"2.1.0","problem":null}.
nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = phase_name(phase);
  if (phase == Phase::Downloading || phase == Phase::Ready || phase == Phase::Installing)
    j["version"] = version;
  if (phase == Phase::Ready)
    j["problem"] = problem ? nlohmann::ordered_json(problem_name(*problem)) : nullptr;
  if (phase == Phase::Disabled && !detail.empty()) j["reason"] = detail;
  if (phase == Phase::Failed && !detail.empty()) j["error"] = detail;
  return j;
}

// Yields either a complete config or a reason why updates are off. An Error from the folder lookup
// becomes that reason instead of reaching the caller.
UpdateSetup UpdateSetup::for_program(std::string manifest_url, std::string public_key,
                                     std::string current_version, const fs::path& program,
                                     const fs::path& data_dir) {
  UpdateSetup setup;
  if (manifest_url.empty() || public_key.empty()) {
    setup.disabled_reason = "this build has no update address";
    return setup;
  }
  try {
    UpdateConfig c;
    c.install_dir = own_install_folder(program, data_dir);
    c.manifest_url = std::move(manifest_url);
    c.public_key = std::move(public_key);
    c.current_version = std::move(current_version);
    // Assigned last, so a failure above leaves config empty, which the updater takes as disabled.
    setup.config = std::move(c);
  } catch (const zc_core::Error& e) {
    setup.disabled_reason = e.what();
  }
  return setup;
}

UpdateSetup UpdateSetup::from_build(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    UpdateSetup setup;
    setup.disabled_reason = "the running program could not be found";
    return setup;
  }
  return for_program(std::string(build::manifest_url()), std::string(build::public_key()),
                     std::string(build::app_version()), exe, data_dir);
}

// The returned function gives a handle that holds off recordings as long as a copy of it lives, or
// null when the engine is gone or refuses the reservation. The engine is captured weakly, so the
// gate alone does not keep it running.
std::function<std::shared_ptr<void>()> engine_gate(std::weak_ptr<zc_engine::Engine> engine) {
  return [engine]() -> std::shared_ptr<void> {
    auto e = engine.lock();
    if (!e) return nullptr;
    auto guard = e->reserve_idle_recordings();
    if (!guard) return nullptr;
    // The guard goes first, then the engine it locks.
    return std::make_shared<
        std::pair<std::shared_ptr<zc_engine::Engine>, zc_engine::Engine::UpdateGuard>>(
        std::move(e), std::move(*guard));
  };
}

// Replaces this process by the given program with the same arguments. Returns to the caller only
// by throwing, which install_step() turns into a failed installation.
void exec_program(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes: "old\0--x\0" gives "old" and "--x". A last piece
  // without a NUL is taken up to the end of the text.
  for (std::size_t pos = 0; pos < all.size();) {
    const auto end = all.find('\0', pos);
    args.push_back(all.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Ensures that there is an args[0] to overwrite even if the command line could not be read.
  if (args.empty()) args.emplace_back();
  args[0] = program.string();
  // The pointers lead into the strings of args, so args must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program gets the standard streams and nothing else: descriptors that libraries (the
  // web view's, the sound server's) leave inheritable would otherwise live on in it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Reached when close_range fails, for example on a kernel that lacks it. Descriptors are
    // marked rather than closed, so this process keeps them if execv fails, and the directory
    // being listed stays readable.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execv(program.c_str(), argv.data());
  throw std::system_error(errno, std::system_category(), "could not start the new program");
}

AppUpdater::AppUpdater(boost::asio::any_io_executor executor, UpdaterOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  zc_net::ClientOptions client;
  client.ca_file = options_.ca_file;
  http_ = zc_net::HttpClient::create(executor_, std::move(client));
  // Any non-null pointer counts as a granted reservation, so without a gate an installation is
  // never held back by recordings.
  if (!options_.reserve) options_.reserve = [] { return std::make_shared<int>(0); };
  if (!options_.restart) options_.restart = exec_program;
  state_.status = with(options_.config ? UpdateStatus::Phase::Idle : UpdateStatus::Phase::Disabled);
  if (!options_.config) state_.status.detail = options_.disabled_reason;
}

AppUpdater::~AppUpdater() = default;

// The clean-up runs before the loop is spawned and before the caller gets the updater, so no
// installation by this updater can be under way. Without a config no loop starts and the phase
// stays disabled.
std::shared_ptr<AppUpdater> start(boost::asio::any_io_executor executor, UpdaterOptions options) {
  std::shared_ptr<AppUpdater> u(new AppUpdater(executor, std::move(options)));
  if (u->options_.config) {
    // Only an installation of Harkwell's own has a config: the clean-up never reaches a shared
    // folder.
    remove_leftovers(u->options_.config->install_dir);
    zc_runtime::spawn(executor, check_loop(u, u->options_.first_check, u->options_.period));
  }
  return u;
}

UpdateStatus AppUpdater::status() const {
  std::lock_guard lock(mu_);
  return state_.status;
}

// The event is emitted with the lock held, so events go out in the order in which the statuses are
// stored. Until emit returns, status() on another thread waits. A std::exception from emit is
// swallowed, and the stored status stands.
void AppUpdater::publish(UpdateStatus status) {
  std::lock_guard lock(mu_);
  state_.status = std::move(status);
  if (!options_.emit) return;
  try {
    options_.emit("app-update", state_.status.to_json());
  } catch (const std::exception&) {
    // A window that cannot take the event changes nothing here.
  }
}

void AppUpdater::set_prepared(std::shared_ptr<const Prepared> prepared) {
  std::lock_guard lock(mu_);
  state_.prepared = std::move(prepared);
}

// Asks the manifest for a version newer than the running one. nullopt means there is none; a
// failed request, an unreadable manifest or an address that is not allowed throws.
boost::asio::awaitable<std::optional<Offer>> AppUpdater::lookup() {
  if (!options_.config) co_return std::nullopt;
  const UpdateConfig& config = *options_.config;
  require_https(config.manifest_url, options_.allow_loopback_http, "the update manifest address");
  zc_net::RequestOptions o;
  o.total_timeout = options_.lookup_timeout;
  // A redirect is not followed but fails the test for 200 below, so the address fetched is the one
  // that require_https has checked.
  o.follow_redirects = false;
  o.max_body_bytes = 1 << 20;
  const auto r = co_await http_->get(config.manifest_url, {}, std::move(o));
  if (r.status != 200)
    throw zc_core::Error("update manifest answered HTTP " + std::to_string(r.status));
  Offer offer;
  try {
    const auto j = nlohmann::json::parse(r.body);
    offer.version = j.at("version").get<std::string>();
    offer.url = j.at("url").get<std::string>();
    offer.signature = j.at("signature").get<std::string>();
  } catch (const std::exception&) {
    throw zc_core::Error("update manifest is not readable");
  }
  const auto offered = Version::parse(offer.version);
  const auto current = Version::parse(config.current_version);
  if (!offered) throw zc_core::Error("update manifest names no semantic version");
  // With 2.1.0 running, an offer of 2.1.0 or 2.0.9 counts as no update. If the running version
  // does not parse, the comparison is left out.
  if (current && offered->compare(*current) <= 0) co_return std::nullopt;
  require_https(offer.url, options_.allow_loopback_http, "the update package address");
  co_return offer;
}

// Goes through checking and downloading to ready, or ends at current or failed. A failed phase
// does not block the next call, so the loop tries again after its period.
boost::asio::awaitable<void> AppUpdater::check() {
  auto permit = permit_.try_acquire();
  if (!permit) co_return;
  {
    // A package that is ready is not fetched again; it stays until install() uses it or finds that
    // it is no longer offered.
    std::lock_guard lock(mu_);
    if (state_.status.phase == UpdateStatus::Phase::Disabled ||
        state_.status.phase == UpdateStatus::Phase::Ready)
      co_return;
  }
  publish(with(UpdateStatus::Phase::Checking));
  std::optional<Offer> offer;
  std::string error;
  try {
    offer = co_await lookup();
  } catch (const std::exception& e) {
    error = err(e);
  }
  if (!error.empty()) {
    log()->warn("could not prepare app update error={}", error);
    publish(failed(error));
    co_return;
  }
  if (!offer) {
    publish(with(UpdateStatus::Phase::Current));
    co_return;
  }
  publish(with(UpdateStatus::Phase::Downloading, offer->version));
  auto prepared = std::make_shared<Prepared>();
  prepared->offer = *offer;
  try {
    zc_net::RequestOptions o;
    o.total_timeout = std::chrono::milliseconds(0);
    o.max_body_bytes = kMaxPackage;
    o.follow_redirects = false;
    auto r = co_await http_->get(offer->url, {}, std::move(o));
    if (r.status != 200)
      throw zc_core::Error("update package answered HTTP " + std::to_string(r.status));
    prepared->package = std::move(r.body);
    const std::string key = options_.config->public_key;
    const std::string current = options_.config->current_version;
    // The lambda owns what it reads: a share of the prepared package and copies of key and
    // version. It needs neither the updater nor its lock.
    auto verify = [prepared, key, current] {
      // The signature comes first, so the version is read from bytes whose signature has matched.
      if (!signature_valid(prepared->package, prepared->offer.signature, key))
        throw zc_core::Error("the update package's signature does not match");
      check_package_version(prepared->package, prepared->offer.version, current);
    };
    co_await zc_runtime::blocking(std::move(verify));
  } catch (const std::exception& e) {
    error = err(e);
  }
  if (!error.empty()) {
    log()->warn("could not prepare app update error={}", error);
    publish(failed(error));
    co_return;
  }
  {
    // Stored before the ready phase is published, so that an install() prompted by that event
    // finds the package.
    std::lock_guard lock(mu_);
    state_.prepared = std::move(prepared);
  }
  publish(with(UpdateStatus::Phase::Ready, offer->version));
}

// Does nothing without a prepared package. A failure after that goes back to ready with the
// problem named and the package kept, so the user can try again without a new download.
boost::asio::awaitable<void> AppUpdater::install() {
  auto permit = permit_.try_acquire();
  if (!permit) co_return;
  std::shared_ptr<const Prepared> prepared;
  {
    std::lock_guard lock(mu_);
    prepared = state_.prepared;
  }
  if (!prepared) co_return;
  const std::string v = prepared->offer.version;
  // An early answer before any network traffic. install_step() reserves again, because a recording
  // may begin while the manifest is being fetched.
  if (!options_.reserve()) {  // only a test that nothing records: let go at once
    publish(with(UpdateStatus::Phase::Ready, v, InstallProblem::Recording));
    co_return;
  }
  publish(with(UpdateStatus::Phase::Installing, v));

  std::optional<Offer> offer;
  std::string error;
  try {
    offer = co_await lookup();
  } catch (const std::exception& e) {
    error = err(e);
  }
  if (!error.empty()) {
    log()->warn("could not confirm app update is still offered error={}", error);
    publish(with(UpdateStatus::Phase::Ready, v, InstallProblem::Check));
    co_return;
  }
  // The offer was withdrawn or replaced since the download. If 2.1.0 is prepared and the manifest
  // now names 2.2.0, the package is dropped and the phase becomes idle, so the next check can
  // fetch 2.2.0; with nothing newer offered it becomes current.
  if (!offer || offer->version != v || offer->signature != prepared->offer.signature) {
    {
      std::lock_guard lock(mu_);
      state_.prepared.reset();
    }
    publish(with(offer ? UpdateStatus::Phase::Idle : UpdateStatus::Phase::Current));
    co_return;
  }

  // nullopt stands for success, so the variable starts as a problem and is cleared only by a step
  // that ran to its end.
  std::optional<InstallProblem> result = InstallProblem::Install;
  bool restarted = false;
  // The step holds the updater through this reference, since install_step() uses its options and
  // could otherwise outlive it.
  auto self = shared_from_this();
  auto step = [self, prepared]() -> std::optional<InstallProblem> {
    return self->install_step(prepared);
  };
  try {
    result = co_await zc_runtime::blocking(std::move(step));
    restarted = !result;
  } catch (...) {
    result = InstallProblem::Install;
  }
  if (restarted) {
    // The new program has taken over (only a stand-in restart returns): nothing more may run.
    permit->forget();
    co_return;
  }
  publish(with(UpdateStatus::Phase::Ready, v, result));
}

// The order matters: reserve, verify, swap the folder, keep the reservation, restart. The
// reservation must be in g_kept before the restart, because a restart by exec does not come back
// to do it.
std::optional<InstallProblem> AppUpdater::install_step(std::shared_ptr<const Prepared> prepared) {
  auto held = options_.reserve();
  if (!held) return InstallProblem::Recording;
  const UpdateConfig& config = *options_.config;
  try {
    // Nothing unverified is unpacked: the bytes are checked again right before.
    if (!signature_valid(prepared->package, prepared->offer.signature, config.public_key))
      throw zc_core::Error("the update package's signature does not match");
    check_package_version(prepared->package, prepared->offer.version, config.current_version);
    unpack_and_swap(prepared->package, config.install_dir);
    {
      // Held until the process ends: no recording may start under the new program's feet.
      std::lock_guard lock(g_kept_mu);
      g_kept.push_back(held);
    }
    options_.restart(config.install_dir / "bin" / "harkwell-desktop");
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->warn("could not install app update error={}", err(e));
    std::lock_guard lock(g_kept_mu);
    // Takes out this attempt's own entry, if it got that far. The remaining reference, held, ends
    // with the return, and recordings are possible again.
    std::erase(g_kept, held);
    return InstallProblem::Install;
  }
}

// Takes the pointer by value: the coroutine's frame then owns a share, and the updater lives until
// the check has finished, even if the caller lets go of its own.
boost::asio::awaitable<void> check_app_update(std::shared_ptr<AppUpdater> updater) {
  co_await updater->check();
}

boost::asio::awaitable<void> install_app_update(std::shared_ptr<AppUpdater> updater) {
  co_await updater->install();
}

nlohmann::ordered_json app_update_status(const AppUpdater& updater) {
  return updater.status().to_json();
}

}  // namespace harkwell_desktop::updater
