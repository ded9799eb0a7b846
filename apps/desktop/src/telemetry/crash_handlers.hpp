#pragma once
// The handlers of unhandled failures: std::terminate (an uncaught exception) and the fatal
// signals. Each writes one pending report to a file prepared at install time, using only
// async-signal-safe calls, and lets the process die as it would have. The next start reads the
// file back (read_pending_report) and sends it as an ordinary report.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace harkwell_desktop::telemetry::crash {

// The pending report's file in the data folder.
std::filesystem::path pending_file(const std::filesystem::path& data_dir);

// Installs the handlers (saving the previous ones) and an alternate signal stack for the calling
// thread, so that a stack overflow is reported too. `release` and `environment` go into the file.
void install(const std::filesystem::path& file, const std::string& release,
             const std::string& environment);
// Restores what install() replaced.
void uninstall();

// The report a previous run left in `file`, as a report of level "fatal"; nothing when there is no
// such file or it is not one of ours.
std::optional<nlohmann::json> read_pending_report(const std::filesystem::path& file);

}  // namespace harkwell_desktop::telemetry::crash
