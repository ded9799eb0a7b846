#pragma once
// Small pieces shared by the tools: optional texts as JSON and the excluded-project test.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zc_mcp/protocol.hpp"
#include "zc_mcp/access.hpp"

namespace zc_mcp {

inline Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// True when a recording uses one of the projects the settings hide.
inline bool hidden(const ExcludedSet& excluded, const std::vector<std::string>& project_ids) {
  if (excluded.empty()) return false;
  return std::any_of(project_ids.begin(), project_ids.end(),
                     [&](const std::string& id) { return excluded.count(id) != 0; });
}

}  // namespace zc_mcp
