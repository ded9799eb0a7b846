/*
 * Pins the text that err() makes of an exception for the user. Each case throws from a small
 * function, message_of() hands the exception on while it is being handled, and the result is
 * compared with the expected words.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/err.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json/parse.hpp"

namespace harkwell_desktop {
namespace {

// err() is called inside the handler because current_exception() is null outside one. A function
// that throws nothing yields a text no row expects.
std::string message_of(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return err(std::current_exception());
  }
  return "(no error)";
}

TEST(CommandError, RendersEachKindOfFailure) {
  // System errors keep only the reason and its number, so paths such as /home/alice/x stay out.
  // Columns count from 1: the x in "[1, x]" is the fifth character, and "[1," ends before column
  // 4.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw zc_core::Error("Recording not found"); }, "Recording not found"},
      // Context over a cause: only the context reaches the user.
      {[] {
         try {
           throw zc_core::Error("disk I/O error at /home/alice");
         } catch (...) {
           std::throw_with_nested(zc_core::Error("Could not save settings"));
         }
       },
       "Could not save settings"},
      {[] { throw std::system_error(ENOENT, std::system_category(), "spawn xdg-open"); },
       "No such file or directory (os error 2)"},
      {[] {
         throw std::filesystem::filesystem_error("cannot create", "/home/alice/x",
                                                 std::error_code(EACCES, std::system_category()));
       },
       "Permission denied (os error 13)"},
      {[] { (void)zc_core::json::parse("[1, x]"); }, "invalid literal at line 1 column 5"},
      {[] { auto v = nlohmann::json::parse("[1,"); }, "(set below)"},
      {[] { throw std::runtime_error("plain"); }, "plain"},
      {[] { throw 7; }, "unknown error"},
  };
  for (const auto& [fail, expected] : cases) {
    const std::string got = message_of(fail);
    if (expected == "(set below)") {
      // The library's own parse error keeps its reason and gains the position at the end.
      EXPECT_TRUE(got.ends_with(" at line 1 column 4")) << got;
      EXPECT_EQ(got.find("json.exception"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(CommandError, ContentErrorsOfJsonHaveNoPosition) {
  const std::string got = message_of([] {
    // The text parses, so the failure concerns a value's type and names the member instead of a
    // position.
    const auto v = zc_core::json::parse(R"({"a": 1})");
    zc_core::json::fail(zc_core::json::kRoot.member("a"), "invalid type: integer, expected string");
    (void)v;
  });
  EXPECT_EQ(got, "a: invalid type: integer, expected string");
}

}  // namespace
}  // namespace harkwell_desktop
