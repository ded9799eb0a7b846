/*
 * Declares plain records for the tests of the JSON toolkit, each tying its keys to its members
 * through a constexpr tuple of field() entries. The toolkit learns about a record from static
 * members: json_fields for the keys, json_all_default and json_deny_unknown for how lenient a read
 * is, json_tag for an alternative of a variant. The enum and the variant cannot carry such
 * members, so EnumNames and TagKey are specialised for them at the end. Those specialisations must
 * come before code that reads or writes Mode or Source, or the primary templates would be
 * instantiated first.
 */
#pragma once
// Small records that exercise every rule of the JSON toolkit.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zc_core/json.hpp"

namespace testrec {

using zc_core::json::field;

struct Span {
  std::string event_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("event_id", &Span::event_id), field("start_ms", &Span::start_ms),
                      field("end_ms", &Span::end_ms)};
  }
  bool operator==(const Span&) const = default;
};

// Optional fields written as null, one left out when absent, a defaulted list.
struct Segment {
  std::string text;
  std::optional<std::string> lang;
  std::vector<std::string> languages;
  // The defaulted comparison below compares this float exactly, so a record read back equals the
  // one written only if its text led to the same float again.
  float score = 0;
  std::optional<std::int64_t> speaker;
  static constexpr auto json_fields() {
    return std::tuple{field("text", &Segment::text), field("lang", &Segment::lang),
                      field("languages", &Segment::languages).dflt(),
                      field("score", &Segment::score).dflt(),
                      field("speaker", &Segment::speaker).omit_none().dflt()};
  }
  bool operator==(const Segment&) const = default;
};

enum class Mode { kOff, kLive, kAfter };

// A settings-like section: every key optional, one with a second name.
struct Section {
  std::uint32_t window_ms = 30;
  // Holds 0 to 65535, and level below holds -128 to 127, so 65536 and 128 are the first values too
  // large for them.
  std::uint16_t port = 8080;
  std::int8_t level = -1;
  // 0.62 has no exact float; widened to double it is about 0.620000005, so a float needs its own
  // shortest text rather than that of the double.
  float threshold = 0.62f;
  double cap = 2.0;
  bool enabled = true;
  Mode mode = Mode::kLive;
  std::optional<std::string> dir;
  std::vector<Span> spans;
  std::string prompt;
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    return std::tuple{field("window_ms", &Section::window_ms), field("port", &Section::port),
                      field("level", &Section::level), field("threshold", &Section::threshold),
                      field("cap", &Section::cap), field("enabled", &Section::enabled),
                      field("mode", &Section::mode), field("dir", &Section::dir).omit_none(),
                      field("spans", &Section::spans),
                      field("prompt", &Section::prompt).or_alias("old_prompt")};
  }
  bool operator==(const Section&) const = default;
};

struct Strict {
  std::uint32_t a = 1;
  std::uint32_t b = 2;
  static constexpr bool json_all_default = true;
  static constexpr bool json_deny_unknown = true;
  static constexpr auto json_fields() {
    return std::tuple{field("a", &Strict::a), field("b", &Strict::b)};
  }
  bool operator==(const Strict&) const = default;
};

struct Outer {
  Section section;
  Strict strict;
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    return std::tuple{field("section", &Outer::section), field("strict", &Outer::strict)};
  }
  bool operator==(const Outer&) const = default;
};

// A source tagged by "kind".
struct Tab {
  static constexpr std::string_view json_tag = "tab";
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> url;
  std::optional<std::string> browser;
  static constexpr auto json_fields() {
    return std::tuple{field("tab_id", &Tab::tab_id), field("url", &Tab::url),
                      field("browser", &Tab::browser).dflt()};
  }
  bool operator==(const Tab&) const = default;
};
struct App {
  static constexpr std::string_view json_tag = "app";
  std::string app_id;
  static constexpr auto json_fields() { return std::tuple{field("app_id", &App::app_id)}; }
  bool operator==(const App&) const = default;
};
struct Mic {
  static constexpr std::string_view json_tag = "mic";
  std::optional<std::string> device;
  static constexpr auto json_fields() { return std::tuple{field("device", &Mic::device)}; }
  bool operator==(const Mic&) const = default;
};
using Source = std::variant<Tab, App, Mic>;

struct Request {
  // Default construction holds Tab{}, the first alternative, so reordering Source changes what an
  // empty Request contains.
  Source source;
  std::optional<Mode> summary_mode;
  static constexpr auto json_fields() {
    return std::tuple{field("source", &Request::source),
                      field("summary_mode", &Request::summary_mode)};
  }
};

}  // namespace testrec

template <>
struct zc_core::json::EnumNames<testrec::Mode> {
  // The size must follow the enumerators: with a fourth Mode but no fourth pair that mode has no
  // name, and a size of 4 with three pairs leaves a last pair of kOff and an empty name.
  static constexpr std::array<std::pair<testrec::Mode, std::string_view>, 3> names{{
      {testrec::Mode::kOff, "off"},
      {testrec::Mode::kLive, "live"},
      {testrec::Mode::kAfter, "after"},
  }};
};

template <>
struct zc_core::json::TagKey<testrec::Source> {
  static constexpr std::string_view key = "kind";
};
