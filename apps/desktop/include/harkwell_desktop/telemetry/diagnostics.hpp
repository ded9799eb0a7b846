#pragma once
// The diagnostics switch: analytics events and error reports leave the machine only while it is
// on. Safe from any thread, signal handlers included (lock-free atomics).
#include <atomic>

namespace harkwell_desktop::telemetry {

// On at process start; follows the setting `diagnostics_enabled` once set_diagnostics_enabled()
// has been called. Read relaxed. Write it only through set_diagnostics_enabled().
extern std::atomic<bool> DIAGNOSTICS_ENABLED;

// Sets the switch from the settings (after they were loaded, and after each saved change). The
// first call also settles the error reports held since start (a crash of the previous run
// included): sent through the before-send hook when `enabled`, dropped otherwise.
void set_diagnostics_enabled(bool enabled);

// True once set_diagnostics_enabled() has been called in this process.
bool diagnostics_settled();

}  // namespace harkwell_desktop::telemetry
