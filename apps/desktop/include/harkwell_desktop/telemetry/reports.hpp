#pragma once
// Error reports to the crash-report service: failures other parts report, errors of the user
// interface, and unhandled failures (an uncaught exception, a fatal signal), which are written to
// a pending file and sent by the next start. Every report passes the before-send hook, so nothing
// leaves the machine while diagnostics are off and paths lose their user names. Best effort: one
// POST per report, no queue, no retry. The functions are safe from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harkwell_desktop::telemetry {

// Where reports go: the service's data source name "<scheme>://<public key>@<host>/<project>".
struct Dsn {
  std::string scheme;      // "https" or "http"
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // with ":port" when one is given
  std::string project;     // decimal digits

  // Nothing for any text that is not exactly that form.
  static std::optional<Dsn> parse(std::string_view text);
  // The service's envelope endpoint, "<scheme>://<host>/api/<project>/envelope/".
  std::string envelope_url() const;
  // The value of the authentication header for a client named `client`.
  std::string auth_header(std::string_view client) const;
};

// The before-send hook: nothing while diagnostics are off; otherwise `report` without its user,
// request, breadcrumbs and extra data, with its message, exception values and stack-frame paths
// passed through scrub_pii and the frames' local variables removed.
std::optional<nlohmann::json> before_send(nlohmann::json report);

class CrashReporter;

// Keeps this run's crash reporting; dropping it waits (at most 2 s) for reports in flight, then
// stops reporting and restores the previous failure handlers. Move-only.
class ReportGuard {
 public:
  ReportGuard() = default;
  explicit ReportGuard(std::shared_ptr<CrashReporter> reporter);
  ReportGuard(ReportGuard&&) noexcept = default;
  ReportGuard& operator=(ReportGuard&&) noexcept;
  ~ReportGuard();
  bool active() const { return reporter_ != nullptr; }

 private:
  void release();
  std::shared_ptr<CrashReporter> reporter_;
};

// Starts crash reporting: the endpoint from HARKWELL_SENTRY_DSN (default: the built-in one), the
// environment from HARKWELL_SENTRY_ENVIRONMENT or "production", the release
// "harkwell-desktop@<app_version>". Installs the std::terminate and fatal-signal handlers, which
// write a pending report (0600, in the data folder), and takes up the report a previous run left
// there. Reports made before set_diagnostics_enabled() are held until it settles them. Starts
// nothing (an inactive guard) when the endpoint is blank or does not parse.
ReportGuard start(std::string_view app_version);

// While diagnostics are on, reports `message` (scrubbed) at level error with the tag "operation"
// and, when given, "request_id"; the tags belong to this report alone.
void failure(std::string_view operation, std::optional<std::string_view> request_id,
             std::string_view message);

// The body of the command "report_ui_error": the kinds "boundary", "exception" and "rejection"
// (exactly) are logged ("UI error reported") and reported with the tag "operation" "desktop_ui";
// the message is the kind's report name, followed by ": " and the trimmed, scrubbed detail when
// one is given and not blank. Any other kind does nothing at all.
void report_ui_error(std::string_view kind, std::optional<std::string_view> detail);

}  // namespace harkwell_desktop::telemetry
