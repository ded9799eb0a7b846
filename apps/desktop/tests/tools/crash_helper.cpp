// Usage: zc_desktop_crash_helper segv | throw | resume on|off
// "segv" and "throw" start crash reporting and die of a fatal signal or an uncaught exception
// before any settings are known; "resume" starts it again, reports one failure, settles the
// diagnostics switch as the settings would, and ends cleanly once what it sent has gone. The
// endpoint and the data folder come from the environment (HARKWELL_SENTRY_DSN, ZC_DATA_DIR).
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"

namespace {

// Faults on purpose: the store through a null pointer must reach the processor, not a sanitizer.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void fault(volatile int* p) {
  *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace telemetry = harkwell_desktop::telemetry;
  if (argc < 2) return 2;
  auto guard = telemetry::start("0.1.3");
  if (!guard.active()) return 3;
  if (std::strcmp(argv[1], "segv") == 0) {
    volatile int* nowhere = nullptr;
    fault(nowhere);
  } else if (std::strcmp(argv[1], "throw") == 0) {
    throw std::runtime_error("could not read /home/alice/Recordings/meeting.flac");
  } else if (std::strcmp(argv[1], "resume") == 0 && argc >= 3) {
    // A failure before the settings are read is held like the crash report.
    telemetry::failure("startup", std::nullopt, "held until the settings are read");
    telemetry::set_diagnostics_enabled(std::strcmp(argv[2], "on") == 0);
    return 0;  // dropping the guard waits for the send
  }
  return 2;
}
