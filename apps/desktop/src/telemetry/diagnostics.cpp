#include "harkwell_desktop/telemetry/diagnostics.hpp"

#include "crash_reporter.hpp"

namespace harkwell_desktop::telemetry {

std::atomic<bool> DIAGNOSTICS_ENABLED{true};

namespace {
std::atomic<bool> g_settled{false};
}  // namespace

void set_diagnostics_enabled(bool enabled) {
  DIAGNOSTICS_ENABLED.store(enabled, std::memory_order_relaxed);
  // Flipped before the reporter takes its held reports: a capture from then on goes straight
  // through the hook instead of joining a list nobody looks at again.
  if (g_settled.exchange(true)) return;
  if (auto reporter = current_reporter()) reporter->settle(enabled);
}

bool diagnostics_settled() {
  return g_settled.load();
}

}  // namespace harkwell_desktop::telemetry
