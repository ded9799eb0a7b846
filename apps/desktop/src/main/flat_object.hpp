#pragma once
// A quick look at the common argument body: one JSON object of a few members with ASCII strings,
// plain numbers and small nested values. The full JSON reader costs a few microseconds even for
// such a body; this scan costs a fraction of that and leaves every other text to the reader.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell_desktop::main {

struct FlatMember {
  std::string_view key;    // as written (never holds an escape)
  std::string_view value;  // the value's whole text
};

struct FlatObject {
  static constexpr std::size_t kMaxMembers = 24;
  std::array<FlatMember, kMaxMembers> members{};
  std::size_t count = 0;

  // The value of the last member named `key` (the JSON reader keeps the last of repeated keys).
  std::optional<std::string_view> find(std::string_view key) const;
};

// The members of `text` when it is one well-formed JSON object that the scan can vouch for: at
// most kMaxMembers members, keys without escapes, strings of printable ASCII with escapes other
// than \u, numbers without exponent and of at most 20 digits before the fraction, nesting at most
// 64 deep. None otherwise, also for well-formed texts outside that set.
std::optional<FlatObject> scan_flat_object(std::string_view text);

// The text of a string value as scanned above (with its quotes); none for another value.
std::optional<std::string> flat_string(std::string_view value);

}  // namespace harkwell_desktop::main
