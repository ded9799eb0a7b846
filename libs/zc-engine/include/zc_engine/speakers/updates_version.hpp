#pragma once
// SemanticVersion: the version an update asks of the engine, "major.minor.patch" with an
// optional pre-release after "-" and optional build metadata after "+". A plain value.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zc_engine::speakers::updates {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // Throws zc_core::Error "Invalid semantic version: <what is wrong>" (never quoting the text).
  // Numbers have no leading zeros and fit 64 bits; identifiers are non-empty runs of ASCII
  // letters, digits and "-"; numeric pre-release identifiers have no leading zeros.
  static SemanticVersion parse(std::string_view text);

  // By major, minor, patch, then pre-release (a version with one ranks below the same version
  // without; identifiers compare numerically when both are numbers, numbers rank below words, a
  // shorter list that is a prefix ranks lower), then build metadata the same way except that a
  // version with build metadata ranks above the same version without any.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace zc_engine::speakers::updates
