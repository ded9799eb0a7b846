/*
 * Hands out named loggers that share one fan-out sink and take their levels from a comma-separated
 * spec. logger() creates a logger on first request and returns the same one afterwards, while
 * configure_logging() and set_log_levels() store new levels and push them into loggers that
 * already exist. One mutex guards the logger map and the levels; the sink functions rely on the
 * fan-out sink's own lock instead.
 */
#include "zc_runtime/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace zc_runtime {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Ignores case, so "WARN" and "warn" match alike; an unknown name gives nullopt, which makes the
// parser drop the entry.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower;
  for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  using spdlog::level::level_enum;
  static const std::pair<std::string_view, level_enum> kLevels[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},
      {"info", level_enum::info},   {"warn", level_enum::warn},
      {"warning", level_enum::warn}, {"err", level_enum::err},
      {"error", level_enum::err},   {"critical", level_enum::critical},
      {"off", level_enum::off},
  };
  for (const auto& [text, level] : kLevels) {
    if (lower == text) return level;
  }
  return std::nullopt;
}

// Process-wide and never destroyed, so that logging still works while statics are torn down.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogLevels levels;
  bool configured = false;

  Registry() { sinks->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

  // A level set by name beats the global one, and info applies when neither is set.
  spdlog::level::level_enum level_for(std::string_view name) const {
    if (auto it = levels.by_name.find(name); it != levels.by_name.end()) return it->second;
    return levels.global.value_or(spdlog::level::info);
  }
  // Replaces the old levels rather than merging, so a name left out of the new spec falls back to
  // the global level.
  void apply(LogLevels parsed) {
    levels = std::move(parsed);
    configured = true;
    for (auto& [name, log] : loggers) log->set_level(level_for(name));
  }
  // SPDLOG_LEVEL replaces program_default as a whole; an unset or blank variable leaves the
  // default in force.
  void configure_from_env(std::string_view program_default) {
    const char* env = std::getenv("SPDLOG_LEVEL");
    std::string_view spec = env ? trim(env) : std::string_view();
    apply(parse_log_levels(spec.empty() ? program_default : spec));
  }
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

// Later entries override earlier ones, and an entry with an unknown level or an empty name is
// skipped. For example, "warn, net=debug, db=loud" gives a global level of warn and debug for net,
// while db is dropped.
LogLevels parse_log_levels(std::string_view spec) {
  LogLevels out;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view entry = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(entry)) out.global = *level;
      continue;
    }
    std::string_view name = trim(entry.substr(0, eq));
    auto level = level_named(trim(entry.substr(eq + 1)));
    if (!name.empty() && level) out.by_name[std::string(name)] = *level;
  }
  return out;
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  // Reads the environment only if nothing was configured before, so that levels set explicitly are
  // not overwritten by the first logger request.
  if (!r.configured) r.configure_from_env("info");
  auto log = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
  log->set_level(r.level_for(name));
  r.loggers.emplace(std::string(name), log);
  return log;
}

void configure_logging(std::string_view program_default) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.configure_from_env(program_default);
}

void set_log_levels(std::string_view spec) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.apply(parse_log_levels(spec));
}

void add_log_sink(spdlog::sink_ptr sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_log_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

// Also drops the stderr sink that the registry installs at construction, unless the new list
// contains it.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
  registry().sinks->set_sinks(std::move(sinks));
}

}  // namespace zc_runtime
