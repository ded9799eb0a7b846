/*
 * Starts crash reporting, builds error reports and strips personal data from them. start() parses
 * the endpoint setting, makes its CrashReporter the current one, takes up a crash left by an
 * earlier run and then installs the crash handlers; the ReportGuard it returns undoes this on
 * release. failure() looks up the current reporter at the time of the call and hands it a small
 * report, and report_ui_error() turns a user interface error into a fixed name before going the
 * same way. before_send() is the filter for a finished report and can drop it whole.
 */
#include "harkwell_desktop/telemetry/reports.hpp"

#include <cctype>

#include "build_settings.hpp"
#include "crash_handlers.hpp"
#include "crash_reporter.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/scrub.hpp"
#include "harkwell_desktop/telemetry/settings.hpp"
#include "log.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/text.hpp"

namespace harkwell_desktop::telemetry {

namespace {

// False for empty text, so that an empty project or a colon without a port fails the checks in
// Dsn::parse.
bool all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  // The ctype functions accept only values that fit an unsigned char (or EOF); a negative char
  // passed straight in would be undefined behaviour.
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

// An absent key or a value of another type is left as it is, so callers need not look first.
void scrub_field(nlohmann::json& object, const char* key) {
  if (auto it = object.find(key); it != object.end() && it->is_string())
    *it = scrub_pii(it->get_ref<const std::string&>());
}

}  // namespace

// Cuts the text from the left and gives up as soon as a separator is missing. Host "h:8000" and
// project "42" make envelope_url() end in "h:8000/api/42/envelope/".
std::optional<Dsn> Dsn::parse(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  text.remove_prefix(scheme_end + 3);
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  dsn.public_key = std::string(text.substr(0, at));
  // The length is exact: a key followed by a colon and a second part is refused.
  if (dsn.public_key.size() != 32 || !all_of(dsn.public_key, ::isxdigit)) return std::nullopt;
  text.remove_prefix(at + 1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.host = std::string(text.substr(0, slash));
  dsn.project = std::string(text.substr(slash + 1));
  if (dsn.host.empty() || dsn.host.find_first_of("@?#/ ") != std::string::npos) return std::nullopt;
  // The port is optional, but a colon needs a host before it and digits after it: "h" and "h:8000"
  // pass, "h:" and ":8000" do not.
  if (const auto colon = dsn.host.rfind(':'); colon != std::string::npos) {
    if (colon == 0 || !all_of(std::string_view(dsn.host).substr(colon + 1), ::isdigit))
      return std::nullopt;
  }
  if (!all_of(dsn.project, ::isdigit)) return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + "/api/" + project + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) +
         ", sentry_key=" + public_key;
}

// Returns nullopt when the report must not be sent. The switch is read here too, so a report built
// before diagnostics went off is still dropped.
std::optional<nlohmann::json> before_send(nlohmann::json report) {
  if (!DIAGNOSTICS_ENABLED.load(std::memory_order_relaxed)) return std::nullopt;
  if (!report.is_object()) return std::nullopt;
  for (const char* key : {"user", "request", "breadcrumbs", "extra"}) report.erase(key);
  if (auto it = report.find("message"); it != report.end()) {
    if (it->is_string()) {
      *it = scrub_pii(it->get_ref<const std::string&>());
    } else if (it->is_object()) {
      scrub_field(*it, "formatted");
      scrub_field(*it, "message");
    }
  }
  // Checks the type at each level before going down, so an exception of an odd shape is passed
  // over instead of throwing.
  auto scrub_exception = [](nlohmann::json& exception) {
    scrub_field(exception, "value");
    auto trace = exception.find("stacktrace");
    if (trace == exception.end() || !trace->is_object()) return;
    auto frames = trace->find("frames");
    if (frames == trace->end() || !frames->is_array()) return;
    for (auto& frame : *frames) {
      if (!frame.is_object()) continue;
      scrub_field(frame, "filename");
      scrub_field(frame, "abs_path");
      frame.erase("vars");
    }
  };
  if (auto it = report.find("exception"); it != report.end()) {
    // Either {"values": [...]} or a bare list.
    nlohmann::json* values = it->is_object() && it->contains("values") ? &(*it)["values"] : &*it;
    if (values->is_array())
      for (auto& exception : *values)
        if (exception.is_object()) scrub_exception(exception);
  }
  return report;
}

ReportGuard::ReportGuard(std::shared_ptr<CrashReporter> reporter)
    : reporter_(std::move(reporter)) {}

// Lets go of the reporter held so far before taking the other's. Without the self check, release()
// would empty the very guard being moved from.
ReportGuard& ReportGuard::operator=(ReportGuard&& other) noexcept {
  if (this != &other) {
    release();
    reporter_ = std::move(other.reporter_);
  }
  return *this;
}

ReportGuard::~ReportGuard() {
  release();
}

// May run more than once: an emptied guard returns at once. The current reporter is cleared only
// while it is still this guard's, so one set later by another start() stays in place.
void ReportGuard::release() {
  if (!reporter_) return;
  crash::uninstall();
  if (current_reporter() == reporter_) set_current_reporter(nullptr);
  reporter_.reset();  // the last reference: flushes and stops
}

// An empty guard means that reporting is off; the caller can hold it like any other, since
// releasing it does nothing.
ReportGuard start(std::string_view app_version) {
  auto text = setting("HARKWELL_SENTRY_DSN", std::string(build::crash_dsn()));
  if (!text) return {};
  auto dsn = Dsn::parse(*text);
  if (!dsn) {
    // The message leaves out the setting's value, which contains the key.
    log()->warn("crash reporting off: the endpoint setting does not parse");
    return {};
  }
  const std::string environment = setting("HARKWELL_SENTRY_ENVIRONMENT").value_or("production");
  auto reporter = std::make_shared<CrashReporter>(
      std::move(*dsn), "harkwell-desktop@" + std::string(app_version), environment);
  set_current_reporter(reporter);

  const auto data_dir = zc_core::default_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto pending = crash::pending_file(data_dir);
  // Taken up before the handlers may overwrite it with a crash of this run.
  if (auto report = crash::read_pending_report(pending))
    reporter->capture(std::move(*report), pending);
  crash::install(pending, reporter->release(), reporter->environment());
  return ReportGuard(std::move(reporter));
}

void failure(std::string_view operation, std::optional<std::string_view> request_id,
             std::string_view message) {
  if (!DIAGNOSTICS_ENABLED.load(std::memory_order_relaxed)) return;
  auto reporter = current_reporter();
  if (!reporter) return;
  // The tags are this report's own: nothing is kept for the next one.
  nlohmann::json tags = {{"operation", std::string(operation)}};
  if (request_id) tags["request_id"] = std::string(*request_id);
  reporter->capture({{"level", "error"},
                     {"message", {{"formatted", scrub_pii(message)}}},
                     {"tags", std::move(tags)}});
}

// An unknown kind is dropped without a log line. Kind "exception" with detail "boom" gives
// "desktop_ui_exception: boom"; without a detail the name stands alone. The detail is scrubbed
// before it reaches the local log as well.
void report_ui_error(std::string_view kind, std::optional<std::string_view> detail) {
  std::string_view operation;
  if (kind == "boundary")
    operation = "desktop_ui_render_boundary";
  else if (kind == "exception")
    operation = "desktop_ui_exception";
  else if (kind == "rejection")
    operation = "desktop_ui_unhandled_rejection";
  else
    return;
  std::string message(operation);
  if (detail) {
    const auto trimmed = zc_core::config::text::trim(*detail);
    if (!trimmed.empty()) message += ": " + scrub_pii(trimmed);
  }
  log()->error("UI error reported kind={} message={}", operation, message);
  failure("desktop_ui", std::nullopt, message);
}

}  // namespace harkwell_desktop::telemetry
