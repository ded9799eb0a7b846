/*
 * Checks how a filter string becomes a global level plus levels by name, and how loggers sharing
 * the registered sinks take their level from it. The first test is a plain table over the parser.
 * The second changes process-wide state (environment variable, filter, sinks), so its steps build
 * on one another and it finishes by removing its sink and setting a plain level.
 */
#include "zc_runtime/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

namespace zc_runtime {
namespace {

using spdlog::level::level_enum;

TEST(Log, ParsesTheLevelFilterSyntax) {
  struct Row {
    const char* spec;
    std::optional<level_enum> global;
    std::map<std::string, level_enum, std::less<>> by_name;
  };
  // An entry without an equals sign sets the global level, one with it sets a single name. The
  // fourth row shows that blanks and letter case do not matter.
  const Row rows[] = {
      {"", std::nullopt, {}},
      {"debug", level_enum::debug, {}},
      {"warn,zc_mcp=info", level_enum::warn, {{"zc_mcp", level_enum::info}}},
      {" zc_engine = TRACE , error ", level_enum::err, {{"zc_engine", level_enum::trace}}},
      {"warning,zc_a=err,zc_b=critical,zc_c=off", level_enum::warn,
       {{"zc_a", level_enum::err}, {"zc_b", level_enum::critical}, {"zc_c", level_enum::off}}},
      // Typos are skipped rather than silencing everything.
      {"verbose,zc_x=loud,=info,zc_y=debug", std::nullopt, {{"zc_y", level_enum::debug}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spec);
    LogLevels parsed = parse_log_levels(row.spec);
    EXPECT_EQ(parsed.global, row.global);
    EXPECT_EQ(parsed.by_name, row.by_name);
  }
}

TEST(Log, OneLoggerPerNameFollowingTheFilterAndSharingSinks) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);

  ::setenv("SPDLOG_LEVEL", "error,zc_logtest_b=debug", 1);
  // The two filters disagree on both names: the default alone would give info and warn, the
  // variable gives error and debug.
  configure_logging("warn,zc_logtest_a=info");
  auto a = logger("zc_logtest_a");
  auto b = logger("zc_logtest_b");
  EXPECT_EQ(a, logger("zc_logtest_a"));  // created once, shared
  EXPECT_EQ(a->level(), level_enum::err);  // the environment wins over the program default
  EXPECT_EQ(b->level(), level_enum::debug);

  ::unsetenv("SPDLOG_LEVEL");
  configure_logging("warn,zc_logtest_a=info");  // existing loggers follow a new filter
  EXPECT_EQ(a->level(), level_enum::info);
  // The new filter has no entry for this name, so it drops from debug to the global level.
  EXPECT_EQ(b->level(), level_enum::warn);
  EXPECT_EQ(logger("zc_logtest_c")->level(), level_enum::warn);

  a->info("recording {} started", "r1");
  a->debug("not shown");
  EXPECT_NE(out.str().find("[zc_logtest_a] [info] recording r1 started"), std::string::npos);
  EXPECT_EQ(out.str().find("not shown"), std::string::npos);

  // The sink writes to the local stream by reference, so it must be unregistered before the stream
  // is destroyed.
  remove_log_sink(sink);
  a->warn("after removal");
  EXPECT_EQ(out.str().find("after removal"), std::string::npos);
  set_log_levels("info");
}

}  // namespace
}  // namespace zc_runtime
