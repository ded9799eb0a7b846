#pragma once
// Semantic versions ("1.2.3", "1.2.3-beta.2+build"): parsing and precedence. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell_desktop::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped

  // Nothing for text that is not a semantic version (a leading "v" is allowed).
  static std::optional<Version> parse(std::string_view text);
  // Precedence: <0, 0, >0. A pre-release sorts before its release.
  int compare(const Version& other) const;
};

}  // namespace harkwell_desktop::updater
