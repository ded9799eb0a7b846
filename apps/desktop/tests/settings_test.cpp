/*
 * Checks two rules that depend on the environment: how one variable and its default become a
 * setting, and which folder the logs go to. Both tests walk a table, put the variables in the
 * state a row describes, call the function and compare, naming the row on failure.
 */
#include <gtest/gtest.h>

#include "harkwell_desktop/telemetry/settings.hpp"
#include "scoped_env.hpp"

namespace harkwell_desktop::telemetry {
namespace {

using testing::ScopedEnv;

// A variable that is unset or not UTF-8 gives way to the default, while one that is set but blank
// gives nothing and blocks the default. So "abc\xff" with "fallback" yields "fallback", but ""
// with a default yields no value. A blank default counts as none.
TEST(Setting, OneRuleForEveryVariable) {
  struct Case {
    const char* what;
    std::optional<std::string> value;  // nothing: unset
    std::optional<std::string> fallback;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset, default", std::nullopt, "https://b.example", "https://b.example"},
      {"unset, no default", std::nullopt, std::nullopt, std::nullopt},
      {"unset, blank default", std::nullopt, " \t", std::nullopt},
      {"set wins", "https://a.example", "https://b.example", "https://a.example"},
      {"blanks only, even with a default", " \t\n", "https://b.example", std::nullopt},
      {"empty, even with a default", "", "https://b.example", std::nullopt},
      {"no-break spaces only", "\u00a0\u3000", "x", std::nullopt},
      {"padded value kept as is", "  key 1 ", std::nullopt, "  key 1 "},
      {"not UTF-8 counts as unset", "abc\xff", "fallback", "fallback"},
      {"not UTF-8, no default", "\xc3(", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value)
      env.set("HARKWELL_TEST_SETTING", *c.value);
    else
      env.unset("HARKWELL_TEST_SETTING");
    EXPECT_EQ(setting("HARKWELL_TEST_SETTING", c.fallback), c.expected) << c.what;
  }
}

// The order of precedence is ZC_DATA_DIR, an absolute XDG_STATE_HOME, HOME, then XDG_DATA_HOME
// when there is no HOME. An empty ZC_DATA_DIR still wins and gives the relative path "logs".
TEST(LogsDir, FollowsTheFolderRules) {
  struct Case {
    const char* what;
    std::optional<std::string> data_dir, state_home, home, data_home;
    std::string expected;
  };
  const Case cases[] = {
      {"data folder set", "/srv/zc", "/state", "/home/a", std::nullopt, "/srv/zc/logs"},
      {"data folder set empty", "", "/state", "/home/a", std::nullopt, "logs"},
      {"state home", std::nullopt, "/state", "/home/a", std::nullopt, "/state/Harkwell/logs"},
      {"relative state home ignored", std::nullopt, "state", "/home/a", std::nullopt,
       "/home/a/.local/state/Harkwell/logs"},
      {"home", std::nullopt, std::nullopt, "/home/a", std::nullopt,
       "/home/a/.local/state/Harkwell/logs"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "/xdg-data", "/xdg-data/Harkwell/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Every row sets or unsets all four variables, so a value from the machine running the test
    // cannot decide the result.
    auto put = [&env](const char* name, const std::optional<std::string>& v) {
      if (v)
        env.set(name, *v);
      else
        env.unset(name);
    };
    put("ZC_DATA_DIR", c.data_dir);
    put("XDG_STATE_HOME", c.state_home);
    put("HOME", c.home);
    put("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(logs_dir(), std::filesystem::path(c.expected)) << c.what;
  }
}

}  // namespace
}  // namespace harkwell_desktop::telemetry
