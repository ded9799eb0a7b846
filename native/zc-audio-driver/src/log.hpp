#pragma once
// The plug-in's log: lines go to syslog as "com.harkwell.audiodriver", or to a test sink. Writing
// a line never blocks, allocates or locks, so the IO threads may log; lines written before
// Initialize are dropped.
namespace zc_audio_driver {

// Creates the log (gLog); called once by Initialize.
void open_log();
// True once the log exists.
bool log_ready();
// Formats into a fixed buffer (long lines are cut) and sends the line.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zc_audio_driver
