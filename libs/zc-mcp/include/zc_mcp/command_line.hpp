#pragma once
// The command line of harkwell-mcp. Pure function.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zc_mcp {

// The path after the first "--data-dir" that has an argument after it, taken verbatim (even empty
// or starting with "--"); none otherwise. `args` excludes the program path. Every other argument,
// "--data-dir=DIR" included, is ignored.
std::optional<std::filesystem::path> data_dir_argument(const std::vector<std::string>& args);

}  // namespace zc_mcp
