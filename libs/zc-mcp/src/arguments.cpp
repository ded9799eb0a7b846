/*
 * Turns loosely typed JSON arguments into checked C++ values; an absent argument and one of the
 * wrong type both come back as nullopt. The arg_ functions look a name up through one shared
 * helper and then test its JSON type. Date bounds go from text through an RFC 3339 parse, then a
 * plain calendar-date parse, and end as an Instant in UTC. DateRange::read builds the bounds and
 * contains compares a timestamp with them. The parsers move a cursor only over what matched, and
 * accept a text only if the cursor ends at its size.
 */
#include "zc_mcp/arguments.hpp"

#include <algorithm>
#include <cctype>

#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  // The cursor moves only on success, but out may hold a partial number after a failure.
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  // The month range is tested first because days_in_month uses m - 1 as an array index.
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// "YYYY-MM-DD" (one or two digits for month and day) -> days since the epoch.
std::optional<std::int64_t> parse_calendar_date(std::string_view s) {
  std::size_t pos = 0;
  unsigned y = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-')) return std::nullopt;
  // A third digit is left unread, so 2024-123-01 fails at the next separator.
  auto one_or_two = [&](unsigned& out) {
    if (!digits(s, pos, 1, out)) return false;
    unsigned second = 0;
    std::size_t p = pos;
    if (digits(s, p, 1, second)) {
      out = out * 10 + second;
      pos = p;
    }
    return true;
  };
  unsigned m = 0, d = 0;
  if (!one_or_two(m) || !expect(s, pos, '-') || !one_or_two(d) || pos != s.size())
    return std::nullopt;
  if (!valid_date(y, m, d)) return std::nullopt;
  return days_from_civil(y, m, d);
}

const Json* member(const Json& args, std::string_view name) {
  // Arguments that are not an object count as having no members. The returned pointer refers into
  // args and must not outlive it.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, sec))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut and not rounded.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 is read as 5 and becomes 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second (:60) is accepted and read as the last second of its minute.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) {
    sec = 59;
    nanos += 1'000'000'000;
  }
  // Subtracting the offset gives UTC: 01:00:00+01:00 has offset 3600 and becomes 00:00:00.
  std::int64_t seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The extra second in nanos set for :60 is carried here, so 23:59:60.5 equals 00:00:00.5 of the
  // next day.
  seconds += nanos / 1'000'000'000;
  return Instant{seconds, static_cast<std::int32_t>(nanos % 1'000'000'000)};
}

std::optional<std::string> arg_text(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_ws(v->get_ref<const std::string&>());
  // Blank text counts as absent, so callers never receive an empty string.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> arg_lower(const Json& args, std::string_view name) {
  auto text = arg_text(args, name);
  if (text) *text = to_lower(*text);
  return text;
}

std::optional<std::uint64_t> arg_count(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v) return std::nullopt;
  // Tested before the signed case so that counts above INT64_MAX are kept. Negative numbers,
  // fractions and numbers in strings give nullopt.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> arg_ms(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // A larger value would not fit the signed result. Negative values are accepted, unlike in
    // arg_count.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> arg_bool(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

DateRange DateRange::read(const Json& args) {
  DateRange r;
  auto bound = [&](std::string_view name, bool upper) -> std::optional<Instant> {
    const auto text = arg_text(args, name);
    if (!text) return std::nullopt;
    if (auto instant = parse_rfc3339(*text)) return instant;
    if (auto days = parse_calendar_date(*text)) {
      // A bare date as upper bound runs to 23:59:59.999 of that day: 1970-01-02 gives 86400 +
      // 86399 = 172799 seconds.
      if (upper) return Instant{*days * 86400 + 86399, 999'000'000};
      return Instant{*days * 86400, 0};
    }
    return std::nullopt;
  };
  // A bound that cannot be parsed is treated like a missing one and leaves that side open.
  r.from = bound("from", false);
  r.to = bound("to", true);
  return r;
}

bool DateRange::contains(std::string_view started_at) const {
  const auto at = parse_rfc3339(started_at);
  // A timestamp that cannot be parsed is outside every range, even one with no bounds. Both bounds
  // are inclusive.
  if (!at) return false;
  if (from && *at < *from) return false;
  if (to && *at > *to) return false;
  return true;
}

std::uint64_t bounded_limit(std::optional<std::uint64_t> count, std::uint64_t dflt,
                            std::uint64_t max) {
  // The default is returned unclamped. With default 20 and max 50, no count gives 20, 0 gives 1
  // and 500 gives 50; max must be at least 1.
  if (!count) return dflt;
  return std::clamp<std::uint64_t>(*count, 1, max);
}

}  // namespace zc_mcp
