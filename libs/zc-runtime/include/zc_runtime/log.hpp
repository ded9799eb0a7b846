#pragma once
// The project's logging: one spdlog logger per library, named like its namespace ("zc_engine"),
// all writing through one shared set of sinks (standard error by default). Every function here
// is safe to call from any thread.
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_runtime {

// A level filter as written in SPDLOG_LEVEL: comma-separated entries, "level" for every logger
// and "name=level" for one, e.g. "warn,zc_mcp=info". Levels: trace, debug, info, warn (warning),
// err (error), critical, off.
struct LogLevels {
  std::optional<spdlog::level::level_enum> global;
  std::map<std::string, spdlog::level::level_enum, std::less<>> by_name;
};

// Parses a filter. Entries with an unknown level or an empty name are skipped (they do not
// silence logging), so a typo in the variable cannot turn the log off.
LogLevels parse_log_levels(std::string_view spec);

// The logger called `name`: created on first use with the configured level and the shared sinks,
// the same object on every later call. Never null.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Sets the levels from the environment variable SPDLOG_LEVEL, or from `program_default` when the
// variable is unset or blank (programs pass their own, e.g. "warn,zc_mcp=info"). Loggers without
// an entry get the filter's global level, or "info" when it has none. Applies to existing and
// later loggers. Without any call the filter is SPDLOG_LEVEL or "info".
void configure_logging(std::string_view program_default = "info");

// Applies `spec` (same syntax) to existing and later loggers, ignoring the environment.
void set_log_levels(std::string_view spec);

// Adds a sink (for example a log file) to every logger, present and future; removes one.
void add_log_sink(spdlog::sink_ptr sink);
void remove_log_sink(const spdlog::sink_ptr& sink);
// Makes `sinks` the whole set that every logger writes to, present and future; the standard error
// sink that logging starts with goes too. For a program whose own sink writes standard error.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace zc_runtime
