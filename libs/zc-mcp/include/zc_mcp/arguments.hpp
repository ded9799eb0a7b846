#pragma once
// Lenient reading of tool arguments: a value of the wrong JSON type counts as absent, texts are
// trimmed and a blank text counts as absent, counts are non-negative JSON integers. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zc_mcp/protocol.hpp"

namespace zc_mcp {

// A UTC instant with nanosecond precision, ordered by time.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;    // 0..999999999
  auto operator<=>(const Instant&) const = default;
};

// Parses an RFC 3339 date-time with "Z" or a numeric offset; none when it is not one.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The trimmed text of member `name` when it is a string and not blank.
std::optional<std::string> arg_text(const Json& args, std::string_view name);
// As arg_text, then fully lower-cased.
std::optional<std::string> arg_lower(const Json& args, std::string_view name);
// A JSON integer >= 0 that fits 64 bits unsigned.
std::optional<std::uint64_t> arg_count(const Json& args, std::string_view name);
// A JSON integer that fits 64 bits signed.
std::optional<std::int64_t> arg_ms(const Json& args, std::string_view name);
std::optional<bool> arg_bool(const Json& args, std::string_view name);

// Bounds of a recording's start time from "from" and "to": an RFC 3339 instant, or a calendar
// date "YYYY-MM-DD" (its first instant for "from", 23:59:59.999 UTC for "to"); anything else is
// ignored.
struct DateRange {
  std::optional<Instant> from;
  std::optional<Instant> to;

  static DateRange read(const Json& args);
  bool empty() const { return !from && !to; }
  // Whether `started_at` parses as RFC 3339 and lies within the bounds (both inclusive).
  bool contains(std::string_view started_at) const;
};

// `count` bounded to [1, max], or `dflt` when absent.
std::uint64_t bounded_limit(std::optional<std::uint64_t> count, std::uint64_t dflt,
                            std::uint64_t max);

}  // namespace zc_mcp
