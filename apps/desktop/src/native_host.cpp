/*
 * Registers the native messaging host that sits beside the running executable and remembers how
 * the last attempt went. install_host does one attempt and reports a missing host or a failing
 * installer as a result with a reason, not as an exception. NativeHost runs such attempts one at a
 * time and keeps the latest outcome for readers on other threads.
 */
#include "harkwell_desktop/native_host.hpp"

#include <system_error>

#include "harkwell_desktop/err.hpp"
#include "path_text.hpp"
#include "telemetry/log.hpp"
#include "zc_core/config/config.hpp"
#include "zc_local_api/host_manifest.hpp"

namespace harkwell_desktop {

namespace fs = std::filesystem;

const char* const kExtensionId = HARKWELL_EXTENSION_ID;

namespace {

// Logs as well as builds the result, so callers just return it.
HostRegistration not_installed(std::optional<fs::path> path, std::string reason) {
  HostRegistration r;
  r.state = HostRegistration::State::not_installed;
  r.path = std::move(path);
  r.reason = std::move(reason);
  log()->warn("native messaging host not installed path={} reason={}",
              r.path ? detail::path_text(*r.path) : std::string("(none)"), *r.reason);
  return r;
}

const char* state_word(HostRegistration::State state) {
  switch (state) {
    case HostRegistration::State::registered:
      return "registered";
    case HostRegistration::State::not_installed:
      return "not_installed";
    case HostRegistration::State::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

}  // namespace

std::vector<std::string> allowed_extension_ids(const zc_core::config::Config& settings) {
  return zc_local_api::runtime::allowed_extension_ids(kExtensionId, settings.allowed_extension_ids);
}

// An absent path or reason is written as null, so the four keys are present in every answer.
nlohmann::json to_json(const HostRegistration& r) {
  return {{"manifests", r.manifests},
          {"path", r.path ? nlohmann::json(detail::path_text(*r.path)) : nlohmann::json()},
          {"reason", r.reason ? nlohmann::json(*r.reason) : nlohmann::json()},
          {"state", state_word(r.state)}};
}

// A given exe takes the place of the running program's own path; only its folder matters, since
// the host is looked up there.
HostRegistration install_host(const NativeHostInstaller& installer,
                              const std::vector<std::string>& extension_ids,
                              std::optional<fs::path> exe) {
  if (!exe) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
      return not_installed(std::nullopt, "the program's own path could not be read" +
                                             (ec ? ": " + ec.message() : std::string()));
    exe = std::move(self);
  }
  const fs::path host = exe->parent_path() / "harkwell-host";
  // Any kind of entry counts: the browser gets to say what is wrong with it.
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link passes as present.
  const auto status = fs::symlink_status(host, ec);
  // Tested before ec, because a missing file may set ec too and would then be reported as one that
  // could not be examined.
  if (status.type() == fs::file_type::not_found)
    return not_installed(host,
                         "harkwell-host is missing from " + detail::path_text(host.parent_path()));
  if (ec) return not_installed(host, "harkwell-host could not be examined: " + ec.message());
  HostRegistration r;
  r.path = host;
  // Whatever the installer throws as a std::exception becomes the failed state, with the path kept
  // and the message as the reason.
  try {
    const auto written = installer(host, extension_ids);
    r.state = HostRegistration::State::registered;
    r.manifests = written.size();
    log()->info("native messaging host registered n={}", written.size());
  } catch (const std::exception& e) {
    r.state = HostRegistration::State::failed;
    r.reason = err(e);
    log()->warn("could not register native messaging host error={}", *r.reason);
  }
  return r;
}

// An empty installer selects the real one.
NativeHost::NativeHost(NativeHostInstaller installer, std::optional<fs::path> exe)
    : installer_(installer ? std::move(installer)
                           : NativeHostInstaller(zc_local_api::runtime::install_native_host)),
      exe_(std::move(exe)) {
  // What last() gives as the reason until the first update has finished.
  last_.reason = "not registered yet";
}

HostRegistration NativeHost::update(const zc_core::config::Config& settings) {
  // Held for the whole attempt, so two updates cannot interleave their manifest writes and the
  // outcome stored last belongs to the attempt that ran last.
  std::lock_guard one_at_a_time(run_mu_);
  auto outcome = install_host(installer_, allowed_extension_ids(settings), exe_);
  // Taken only to store the result, so last() does not wait while an installation runs.
  std::lock_guard lock(mu_);
  last_ = outcome;
  return outcome;
}

HostRegistration NativeHost::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace harkwell_desktop
